// Resume: a way's file is a body like any other, spooled under its own
// spool name (<path>.corvane-zst.corvane-part, <path>.<base>.corvane-delta.
// corvane-part) with its own resume note, so a broken transfer continues in
// the way's own bytes.
//
// A compressed copy is unpacked as it arrives, on the transfer thread, into
// the file's spool: its bytes pass the body's digest, then the decoder
// (StreamedUnpack, the body's stage). A copy that is corrupt, or unpacks to
// more than the listed size, is refused at the piece that shows it and the
// transfer stops there; its own bytes are bounded by its listed size as they
// come. When a broken transfer continues, the decoder's state at the break is
// rebuilt by decoding the copy's spooled bytes again as they are read back
// for the digest: the same bytes, through the same handle, that the digest
// checks. The file's spool is made afresh each time; the copy's SHA-256 and
// the whole-file digests still decide once it is whole.
//
// A delta is unpacked once it is whole and its digests match: it needs the
// old file, and one delta is unpacked at a time.
//
// Memory: a compressed copy decodes through at most its file's size of
// history (2^CompressedWindowLog at most); the copies decoding at once hold at
// most DecodingBudget of it together, and a copy that does not fit waits for
// another to end. A delta of patch-from's kind also holds its old file, each
// file at most DeltaFileLimit; one of bsdiff's kind four windows of at most
// 2^BsdiffWindowLog bytes, the old file read where its records point.
#include "patch/packed_fetch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "files/install_folder.h"
#include "files/manifest_path.h"
#include "files/packed_ways.h"
#include "files/spool_file.h"
#include "net/body_check.h"
#include "net/body_stage.h"
#include "patch/bsdiff_delta.h"
#include "patch/zstd_unpack.h"
#include "platform/folder_handle.h"
#include "platform/lifelong_thread.h"
#include "platform/platform.h"

namespace corvane {

bool openHeldCopy(const std::string& key, std::FILE** file) {
    // Through the install tree's folder handles: a folder on the way that a
    // player turned into a link leads the read nowhere.
    platform::FolderHandle folder;
    const std::optional<std::string> name = openFolderOf(toLocalPath(key), folder);
    return name && folder.openForReading(*name, file) == platform::ReadOpen::opened;
}

namespace {

constexpr std::size_t OutputBufferBytes = 1u << 20;
// A way's file below this stays in memory while it arrives: a spool and its
// note for each of thousands of small files would cost more than it saves.
constexpr std::int64_t SpooledWayBytes = 4 << 20;

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// The decoders' history the compressed copies decoding at once may hold
// together: two copies at the tool's largest window.
constexpr std::uint64_t DecodingBudget = std::uint64_t{2} << CompressedWindowLog;
// What one copy's decoding holds beyond its history: zstd's two blocks in
// flight, its output buffer and the spool's.
constexpr std::uint64_t DecoderOverhead = (std::uint64_t{1} << 19) + OutputBufferBytes;

enum class Way { delta, chunks, compressed, fallback, none };

// The most history a compressed copy of a file this size may ask to hold: a
// frame needs no more than its file (zstd's smallest window at least).
std::uint64_t historyFor(std::int64_t size) {
    const auto listed = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
    return std::min<std::uint64_t>(std::uint64_t{1} << CompressedWindowLog, std::max<std::uint64_t>(listed, 1u << 10));
}

// A compressed copy unpacked into the file's spool as its bytes arrive.
class StreamedUnpack final : public BodyStage {
public:
    StreamedUnpack(std::string spoolPath, const ExpectedDigest& expected, std::int64_t size)
        : spoolPath_(std::move(spoolPath)),
          expected_(expected),
          limits_{static_cast<std::uint64_t>(size), CompressedWindowLog, historyFor(size)} {}
    ~StreamedUnpack() override { discard(); }

    bool take(const char* data, std::size_t size) override { return open() && unpacker_->take(data, size); }

    void restart() override {
        discard();
        why_.clear();
    }

    std::string why() const override { return !why_.empty() ? why_ : unpacker_ ? unpacker_->why() : std::string(); }

    // Once the copy arrived whole and its digests matched: the file, when the
    // frame ended with exactly the listed size and it hashes to the entry's
    // digests; else nothing, and why says why.
    std::optional<BodyResult> finish(std::string& why) {
        const bool unpacked = open() && unpacker_->finish();
        const bool flushed = unpacked && std::fflush(out_.get()) == 0 && !std::ferror(out_.get());
        if (!unpacked) why = this->why();
        if (unpacked && !flushed) why = "the spool file could not be written";
        if (flushed && !digest_->finishAndMatch()) why = "the unpacked file does not match its digest";
        if (!flushed || digest_->md5().empty()) {
            discard();
            return std::nullopt;
        }
        BodyResult result(SpooledBody(spoolPath_, out_.release(), std::move(buffer_)), digest_->md5());
        unpacker_.reset();
        return result;
    }

    // The file's spool, and what it holds, go.
    void discard() {
        unpacker_.reset();
        if (out_) {
            out_.reset();
            removeSpoolFile(spoolPath_);
        }
    }

private:
    // The file's spool made afresh and a new decoder, at the body's first byte.
    bool open() {
        if (unpacker_) return true;
        if (!why_.empty()) return false;
        // A note left by a plain download that broke off would have the next
        // run continue these bytes as if they were that download's.
        removeResumeNote(spoolPath_);
        out_.reset(createSpoolFile(spoolPath_));
        if (!out_) {
            why_ = "the spool file could not be made";
            return false;
        }
        if (!buffer_) buffer_.reset(new char[OutputBufferBytes]);
        std::setvbuf(out_.get(), buffer_.get(), _IOFBF, OutputBufferBytes);
        digest_ = std::make_unique<BodyDigest>(expected_);
        unpacker_ = std::make_unique<ZstdUnpacker>(nullptr, limits_, [this](const char* data, std::size_t size) {
            digest_->update(data, size);
            return std::fwrite(data, 1, size, out_.get()) == size;
        });
        return true;
    }

    std::string spoolPath_;
    ExpectedDigest expected_;
    UnpackLimits limits_;
    std::unique_ptr<char[]> buffer_;  // declared first: freed after out_ is closed
    FileHandle out_;
    std::unique_ptr<BodyDigest> digest_;
    std::unique_ptr<ZstdUnpacker> unpacker_;
    std::string why_;
};

// The old file, read whole: the delta's prefix. Nothing when it cannot be
// read or is larger than a delta is applied to.
std::optional<std::string> readHeldCopy(const std::string& key) {
    std::FILE* opened = nullptr;
    if (!openHeldCopy(key, &opened)) return std::nullopt;
    FileHandle file(opened);
    std::string bytes;
    std::vector<char> block(1u << 20);
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
        if (got == 0) break;
        if (bytes.size() + got > static_cast<std::uint64_t>(DeltaFileLimit)) return std::nullopt;
        bytes.append(block.data(), got);
    }
    if (std::ferror(file.get())) return std::nullopt;
    return bytes;
}

struct PackedJob {
    PackedRequest request;
    CompletionNotifier notify;
    std::shared_ptr<detail::RequestState<BodyResult>> state;
    Way way = Way::none;  // the way in flight
    BodyFuture inner;
    TransferOutcome sum;  // bytes and requests of the ways so far
    std::string notes;    // why earlier ways gave way
    // The compressed copy's decoder while it is in flight, and the history
    // it holds of DecodingBudget.
    std::shared_ptr<StreamedUnpack> stream;
    std::uint64_t reserved = 0;
    std::optional<Way> waitingAfter;  // the next way waits for decoding memory
};

// A way's transfer that broke off after its body began: not a missing or
// wrong copy, but a line that failed.
bool brokeOff(const TransferOutcome& outcome) {
    return (outcome.statusCode == 200 || outcome.statusCode == 206) && !outcome.digestMismatch &&
           !outcome.error.empty();
}

const char* wayName(Way way) {
    return way == Way::delta ? "delta" : way == Way::chunks ? "chunk patch" : "compressed copy";
}

// Reads the way's fetched bytes: from memory, or from its spool, reopened.
class FetchedBytes {
public:
    explicit FetchedBytes(BodyResult& result) {
        if (result.isSpooled()) {
            spool_ = result.releaseSpool();
            std::fflush(spool_->file());
            std::FILE* opened = nullptr;
            if (platform::openRegularFileForReading(spool_->path(), &opened) == platform::ReadOpen::opened)
                file_.reset(opened);
        } else {
            memory_ = result.releaseBody();
        }
    }
    bool readable() const { return memory_ != nullptr || file_ != nullptr; }
    // Exactly `size` bytes at `offset`; moves the cursor read() uses.
    bool readAt(std::uint64_t offset, char* data, std::size_t size) {
        if (memory_) {
            if (offset > memory_->size() || size > memory_->size() - offset) return false;
            std::copy(memory_->data() + offset, memory_->data() + offset + size, data);
            return true;
        }
        return platform::seekFile(file_.get(), offset) && std::fread(data, 1, size, file_.get()) == size;
    }
    void rewind() {
        at_ = 0;
        if (file_) std::rewind(file_.get());
    }
    std::size_t read(char* data, std::size_t size) {
        if (memory_) {
            const std::size_t count = std::min(size, memory_->size() - at_);
            std::copy(memory_->data() + at_, memory_->data() + at_ + count, data);
            at_ += count;
            return count;
        }
        const std::size_t got = std::fread(data, 1, size, file_.get());
        if (got == 0 && std::ferror(file_.get())) return static_cast<std::size_t>(-1);
        return got;
    }

private:
    std::unique_ptr<SpooledBody> spool_;  // removed with this object
    FileHandle file_;
    std::unique_ptr<std::string> memory_;
    std::size_t at_ = 0;
};

// The bsdiff kind applied from the old file, opened through the handles
// verification judged and read only at the records' positions.
bool applyHeldBsdiff(const std::string& key, FetchedBytes& bytes, std::uint64_t deltaSize, std::uint64_t newSize,
                     const UnpackedWriter& write, const std::atomic<bool>& cancelled, std::string& why) {
    std::FILE* opened = nullptr;
    if (!openHeldCopy(key, &opened)) {
        why = "the old file could not be read";
        return false;
    }
    FileHandle old(opened);
    const long oldSize = std::fseek(old.get(), 0, SEEK_END) == 0 ? std::ftell(old.get()) : -1;
    if (oldSize < 0 || oldSize > DeltaFileLimit) {
        why = "the old file could not be read";
        return false;
    }
    BsdiffSources sources;
    sources.delta = [&](std::uint64_t offset, char* data, std::size_t size) {
        return bytes.readAt(offset, data, size);
    };
    sources.deltaSize = deltaSize;
    sources.old = [&](std::uint64_t offset, char* data, std::size_t size) {
        return platform::seekFile(old.get(), offset) && std::fread(data, 1, size, old.get()) == size;
    };
    sources.oldSize = static_cast<std::uint64_t>(oldSize);
    return applyBsdiff(sources, newSize, write, cancelled, why);
}

class PackedThread {
public:
    void add(std::unique_ptr<PackedJob> job) {
        std::call_once(started_, [this] { platform::startLifelongThread([this] { serve(); }); });
        {
            std::lock_guard<std::mutex> guard(lock_);
            added_.push_back(std::move(job));
            woken_ = true;
        }
        wake_.notify_one();
    }

    void wake() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            woken_ = true;
        }
        wake_.notify_one();
    }

private:
    void serve() {
        std::list<std::unique_ptr<PackedJob>> jobs;
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(lock_);
                // A cancel sets only its flag: seen here within a few
                // hundredths of a second while a job runs; with none, the
                // thread sleeps until one comes.
                if (jobs.empty()) {
                    wake_.wait(guard, [this] { return woken_; });
                } else {
                    wake_.wait_for(guard, std::chrono::milliseconds(20), [this] { return woken_; });
                }
                woken_ = false;
                while (!added_.empty()) {
                    jobs.push_back(std::move(added_.front()));
                    added_.pop_front();
                }
            }
            for (auto it = jobs.begin(); it != jobs.end();) {
                if (turn(**it)) {
                    it = jobs.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    // True once the job's result is stored.
    bool turn(PackedJob& job) {
        try {
            if (job.waitingAfter) return startNext(job, *job.waitingAfter);
            if (job.way == Way::none) return startNext(job, Way::none);
            if (job.state->cancelled.load()) job.inner.cancel();
            if (!isReady(job.inner)) return false;
            BodyResult result = take(job.inner);
            release(job);
            // The copy's decoder, done with whatever comes: its spool goes
            // here, before the next way may write the same name.
            const std::shared_ptr<StreamedUnpack> stream = std::move(job.stream);
            const TransferOutcome& outcome = result.outcome();
            job.sum.bytesReceived += outcome.bytesReceived;
            job.sum.requests += std::max<std::uint32_t>(outcome.requests, 1);
            if (job.way == Way::fallback) return finishWithFallback(job, std::move(result));
            // A patched body, or the whole one a server sent for its ranges:
            // checked like any, and the attempt's.
            if (job.way == Way::chunks && result.hasBody()) return finishWithFallback(job, std::move(result));
            if (job.way == Way::chunks) {
                job.notes += (job.notes.empty() ? "" : "; ") + outcome.error;
                return startNext(job, Way::chunks);
            }
            std::string why;
            const bool arrived = result.hasBody();  // unpacking takes the body from result
            if (arrived) {
                std::optional<BodyResult> unpacked =
                    stream ? unpackedAsItCame(*stream, result, why) : unpack(job, result, why);
                if (unpacked) {
                    TransferOutcome done;
                    done.statusCode = 200;
                    done.bytesReceived = job.sum.bytesReceived;
                    done.requests = job.sum.requests;
                    done.patched = true;
                    const auto listed = static_cast<std::uint64_t>(job.request.ways.size);
                    done.reusedBytes = listed > outcome.bytesReceived ? listed - outcome.bytesReceived : 0;
                    if (job.request.report.counters != nullptr)
                        job.request.report.counters->reusedBytes.fetch_add(static_cast<std::int64_t>(done.reusedBytes),
                                                                           std::memory_order_relaxed);
                    done.error = std::string("by its ") + wayName(job.way) +
                                 (job.notes.empty() ? std::string() : "; " + job.notes);
                    unpacked->setOutcome(std::move(done));
                    detail::completeRequest(*job.state, std::move(unpacked), nullptr, job.notify);
                    return true;
                }
            }
            if (stream) stream->discard();
            if (!arrived && brokeOff(outcome)) {
                // Its bytes stay spooled for the next attempt to continue,
                // as a plain body's do: falling back now would throw them
                // away for a larger download.
                return finishWithFallback(job, std::move(result));
            }
            if (!arrived) why = outcome.error.empty() ? "status " + std::to_string(outcome.statusCode) : outcome.error;
            job.notes += (job.notes.empty() ? "" : "; ") + std::string("no ") + wayName(job.way) + ": " + why;
            return startNext(job, job.way);
        } catch (...) {
            release(job);
            if (job.stream) job.stream->discard();
            job.stream.reset();
            detail::completeRequest(*job.state, std::nullopt, std::current_exception(), job.notify);
            return true;
        }
    }

    void release(PackedJob& job) {
        reserved_ -= job.reserved;
        job.reserved = 0;
    }

    // The copy arrived whole, its digests matched, and it was unpacked on the
    // way: its own bytes go, and the file's spool is judged.
    static std::optional<BodyResult> unpackedAsItCame(StreamedUnpack& stream, BodyResult& fetched, std::string& why) {
        fetched.releaseSpool();
        fetched.releaseBody();
        return stream.finish(why);
    }

    bool startNext(PackedJob& job, Way after) {
        job.waitingAfter.reset();
        if (job.state->cancelled.load()) {
            BodyResult failed(BodyFailed);
            TransferOutcome outcome = job.sum;
            outcome.error = "cancelled";
            failed.setOutcome(std::move(outcome));
            detail::completeRequest(*job.state, std::move(failed), nullptr, job.notify);
            return true;
        }
        const PackedRequest& request = job.request;
        const CompletionNotifier wakeMe = [this] { wake(); };
        const bool deltaNext = after == Way::none && request.ways.delta.copy.usable();
        const bool chunksNext = !deltaNext && (after == Way::none || after == Way::delta) && request.patch;
        if (chunksNext) {
            PatchRequest patch = *request.patch;
            patch.wholeWhenNotPatched = false;
            if (request.ways.compressed.usable())
                patch.otherWayBytes = static_cast<std::uint64_t>(request.ways.compressed.size);
            job.way = Way::chunks;
            job.inner = startPatchRequest(std::move(patch), wakeMe);
            return false;
        }
        const bool compressedNext = !deltaNext && after != Way::compressed && request.ways.compressed.usable();
        if (deltaNext || compressedNext) {
            const PackedCopy& copy = deltaNext ? request.ways.delta.copy : request.ways.compressed;
            const std::string name =
                deltaNext ? deltaNameOf(request.key, request.ways.delta.baseMd5) : compressedNameOf(request.key);
            const std::string url =
                deltaNext ? deltaNameOf(request.url, request.ways.delta.baseMd5) : compressedNameOf(request.url);
            BodyHandling handling;
            handling.mostBytes = static_cast<std::uint64_t>(copy.size);
            if (compressedNext) {
                const std::uint64_t need = historyFor(request.ways.size) + DecoderOverhead;
                if (reserved_ != 0 && reserved_ + need > DecodingBudget) {
                    job.waitingAfter = after;
                    return false;
                }
                reserved_ += need;
                job.reserved = need;
                job.stream = std::make_shared<StreamedUnpack>(request.spoolPath, request.expected, request.ways.size);
                handling.stage = job.stream;
            }
            job.way = deltaNext ? Way::delta : Way::compressed;
            // Arrivals count towards the bar; the way's length is not the
            // file's, so it is never announced as the path's.
            job.inner = startFileRequest(
                url, request.timeoutMs, wakeMe, copy.size >= SpooledWayBytes ? spoolPathFor(name) : std::string(),
                ExpectedDigest{copy.md5, copy.sha256}, TransferReport{request.report.counters, nullptr},
                CacheUse::usual, LeftoverSpool::mayBe, std::move(handling));
            return false;
        }
        job.way = Way::fallback;
        job.inner = request.fallback(wakeMe);
        return false;
    }

    // The attempt ends with its last way's result, counting the bytes and
    // requests of every way tried.
    bool finishWithFallback(PackedJob& job, BodyResult result) {
        TransferOutcome outcome = result.outcome();
        outcome.bytesReceived = job.sum.bytesReceived;
        outcome.requests = job.sum.requests;
        if (!job.notes.empty()) outcome.error = outcome.error.empty() ? job.notes : job.notes + "; " + outcome.error;
        result.setOutcome(std::move(outcome));
        detail::completeRequest(*job.state, std::move(result), nullptr, job.notify);
        return true;
    }

    // The way's checked bytes unpacked into the file's spool; nothing when
    // they do not unpack to the file the manifest names (why says why).
    std::optional<BodyResult> unpack(PackedJob& job, BodyResult& fetched, std::string& why) {
        const PackedRequest& request = job.request;
        FetchedBytes bytes(fetched);
        if (!bytes.readable()) {
            why = "the fetched copy could not be read back";
            return std::nullopt;
        }
        // A delta's first bytes say its kind: bsdiff's reads the old file at
        // its records' positions, patch-from's holds it whole.
        char first[BsdiffMagicBytes];
        const bool bsdiffKind = job.way == Way::delta && bytes.read(first, sizeof first) == sizeof first &&
                                isBsdiffDelta(first, sizeof first);
        bytes.rewind();
        std::optional<std::string> base;
        if (job.way == Way::delta && !bsdiffKind) {
            base = readHeldCopy(request.key);
            if (!base) {
                why = "the old file could not be read";
                return std::nullopt;
            }
        }
        const PackedCopy& copy = job.way == Way::delta ? request.ways.delta.copy : request.ways.compressed;
        // The bytes checked on arrival are read back through another handle:
        // checked again here, before the decoder sees them.
        if (sha256Of([&](char* data, std::size_t size) { return bytes.read(data, size); }) != copy.sha256) {
            why = "the fetched copy changed on the disk";
            return std::nullopt;
        }
        bytes.rewind();
        std::string spoolPath = request.spoolPath;
        // A note left by a plain download that broke off would have the next
        // run continue these bytes as if they were that download's.
        removeResumeNote(spoolPath);
        FileHandle out(createSpoolFile(spoolPath));
        if (!out) {
            why = "the spool file could not be made";
            return std::nullopt;
        }
        std::unique_ptr<char[]> buffer(new char[OutputBufferBytes]);
        std::setvbuf(out.get(), buffer.get(), _IOFBF, OutputBufferBytes);
        BodyDigest digest(request.expected);
        const UnpackLimits limits{static_cast<std::uint64_t>(request.ways.size),
                                  job.way == Way::delta ? DeltaWindowLog : CompressedWindowLog};
        const UnpackedWriter write = [&](const char* data, std::size_t size) {
            digest.update(data, size);
            return std::fwrite(data, 1, size, out.get()) == size;
        };
        const bool unpacked = bsdiffKind
                                  ? applyHeldBsdiff(request.key, bytes, static_cast<std::uint64_t>(copy.size),
                                                    limits.outputBytes, write, job.state->cancelled, why)
                                  : unpackZstd([&](char* data, std::size_t size) { return bytes.read(data, size); },
                                               base ? &*base : nullptr, limits, write, job.state->cancelled, why);
        const bool flushed = unpacked && std::fflush(out.get()) == 0 && !std::ferror(out.get());
        if (unpacked && !flushed) why = "the spool file could not be written";
        if (flushed && !digest.finishAndMatch()) why = "the unpacked file does not match its digest";
        if (!flushed || digest.md5().empty()) {
            out.reset();
            removeSpoolFile(spoolPath);
            return std::nullopt;
        }
        return BodyResult(SpooledBody(spoolPath, out.release(), std::move(buffer)), digest.md5());
    }

    std::once_flag started_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool woken_ = false;
    std::deque<std::unique_ptr<PackedJob>> added_;
    std::uint64_t reserved_ = 0;  // of DecodingBudget, by the copies in flight; the serving thread's alone
};

PackedThread& packedThread() {
    static auto* const thread = new PackedThread();  // never destroyed: its thread lives until exit
    return *thread;
}

}  // namespace

BodyFuture startPackedRequest(PackedRequest request, CompletionNotifier notify) {
    auto job = std::make_unique<PackedJob>();
    job->request = std::move(request);
    job->notify = std::move(notify);
    job->state = std::make_shared<detail::RequestState<BodyResult>>();
    std::shared_ptr<detail::RequestState<BodyResult>> state = job->state;
    packedThread().add(std::move(job));
    return BodyFuture(std::move(state));
}

}  // namespace corvane

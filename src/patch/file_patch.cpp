// One patch is a short conversation with the server, each answer deciding the
// next question (the index, then ranges, then maybe ranges one by one), so it
// runs as blocking requests on a patch thread of its own rather than as
// transfers on the shared transfer threads; the whole download a patch falls
// back to goes to those threads as usual.
//
// Memory: the new file's index (16 bytes a chunk), the old copies' chunk table
// (32 bytes for each chunk the new file has too), at most one group of fetched
// ranges (GroupBytes) at a time and, for chunks overwritten in place, the
// hints of at most HintedBytesLimit of them with the changed stretches found.
// For a 16 GiB file at the default 32 KiB average that is about 8 MB and 16 MB
// of tables, 16 MiB of ranges, and a few MB of hints and stretches.
//
// Chunks from other files: once the file's own old copy is cut, the chunks it
// lacks are looked for in the other stale files' old copies (OldCopies), each
// cut with this index's parameters and only its matching chunks kept. Reading
// a whole other pack to save a few missing chunks would cost more time than
// fetching them, so the copies read are bounded by a multiple of the bytes
// still missing. Bytes taken from another file are checked chunk by chunk
// against the index before they are written: that file is read through a
// handle opened before the run installed anything, but nothing else vouches
// for it.
#include "patch/file_patch.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/sha.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "files/chunk_index.h"
#include "files/content_chunker.h"
#include "files/install_folder.h"
#include "files/manifest_path.h"
#include "files/spool_file.h"
#include "net/body_check.h"
#include "net/range_client.h"
#include "platform/lifelong_thread.h"
#include "platform/platform.h"

namespace corvane {
namespace {

// The most range bytes one request asks for, and so the most held at once.
constexpr std::uint64_t GroupBytes = 16u << 20;
// Ranges per request: about 1.5 KB of Range header, well inside what servers take.
constexpr std::size_t GroupRanges = 64;
// The first request for an index asks for this much of it: all but the hints
// of a file of up to about 128 MiB at the default average; a longer index
// takes a second request for the rest.
constexpr std::uint64_t IndexFirstAsk = 64u << 10;
// The most fetch bytes one patch looks at with hints: their hints (2 MiB at
// the default block) and the changed stretches found (16 bytes each) are held
// for the whole patch. Past it, chunks are fetched whole.
constexpr std::uint64_t HintedBytesLimit = 1ull << 30;
constexpr std::size_t CopyBlock = 1u << 20;
constexpr int PatchThreadCount = 2;
// A patch that would reuse less than 1/Worthwhile of the file fetches it whole:
// ranges cost more per byte than one plain body.
constexpr std::uint64_t Worthwhile = 20;
// Old bytes read without a chunk in common before a patch gives up, at least.
constexpr std::uint64_t NothingInCommonAfter = 16u << 20;
// Other files' old copies are read for at most this many times the bytes the
// own old copy lacks: cutting runs at several hundred MB/s, a player's line at
// a few to a few tens.
constexpr std::uint64_t OtherCopiesReadFactor = 16;
// Unchanged bytes between two changed hint blocks of one segment shorter than
// this are fetched with them: a range costs a part's headers in the answer
// and a place among the GroupRanges of a request, more than a few blocks.
constexpr std::uint64_t GapWorthAsking = 4096;
// The requests a patch may make after its index, per group of its plan (and
// one group's worth for the hints): a server that answers several ranges with
// one, or hints that lie, cost at most this before the whole download.
constexpr std::uint32_t RequestsPerGroup = 4;

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

struct OldChunk {
    ChunkHash hash;
    std::uint32_t length;
    std::uint32_t from;  // 0: the file's own old copy; k: the others' copy k - 1
    std::uint64_t offset;
};

bool sameChunk(const OldChunk& chunk, const ChunkHash& hash, std::uint32_t length) {
    return chunk.hash == hash && chunk.length == length;
}

bool chunkBefore(const OldChunk& chunk, const std::pair<ChunkHash, std::uint32_t>& key) {
    return chunk.hash < key.first || (chunk.hash == key.first && chunk.length < key.second);
}

// A stretch of the new file: bytes copied from the old copy, or a range fetched.
struct Segment {
    bool fetch = false;
    std::uint64_t target = 0;  // where it goes in the new file
    std::uint64_t source = 0;  // where it comes from in the old copy (copies)
    std::uint64_t length = 0;
    std::size_t firstChunk = 0;  // the index's chunks it covers
    std::size_t chunkCount = 0;
    std::uint32_t from = 0;  // which old copy (OldChunk::from)
    // A fetch overwritten in place (hinted): its bytes stand in the own old
    // copy at target + delta, and only the ranges in needs differ from them.
    bool hinted = false;
    std::int64_t delta = 0;
    std::vector<ByteRange> needs{};
};

// The ranges a fetch segment asks the server for.
std::vector<ByteRange> needsOf(const Segment& segment) {
    if (segment.hinted) return segment.needs;
    return {ByteRange{segment.target, segment.length}};
}

// Thrown by a chunk visitor to stop reading a file with nothing in common.
struct StopReading {};

// Thrown when the server answered a range request with the whole file.
struct WholeInstead {};

std::string sha256Hex(const std::string& bytes) {
    CryptoPP::SHA256 hash;
    hash.Update(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    hash.Final(digest);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (CryptoPP::byte b : digest) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

// Why a patch gave way to a whole download, for the run log.
struct NoPatch {
    std::string why;
};

class Patcher {
public:
    Patcher(const PatchRequest& request, const std::atomic<bool>& cancelled)
        : request_(request),
          spoolPath_(request.spoolPath),
          cancelled_(cancelled),
          client_(cancelled, request.report.counters, deadlineOf(request.timeoutMs)) {}
    ~Patcher() { dropSpool(); }

    // The result when the patch decided the attempt (a patched body, or the
    // whole body a server sent instead, good or bad); nullopt, with why(), when
    // a whole download should follow.
    std::optional<BodyResult> run() {
        try {
            return attempt();
        } catch (const WholeBroke& broke) {
            dropSpool();
            BodyResult failed(BodyFailed);
            TransferOutcome whole = outcome(0);
            whole.error = broke.why;
            failed.setOutcome(std::move(whole));
            return failed;
        } catch (const NoPatch& reason) {
            why_ = client_.outOfTime() ? "the patch took longer than a whole download may" : reason.why;
        } catch (const std::exception& error) {
            why_ = error.what();
        }
        dropSpool();
        return std::nullopt;
    }

    const std::string& why() const { return why_; }

    // The bytes taken from the old copy leave the progress total while the
    // patch stands; a patch that gives way puts them back.
    void credit(std::int64_t bytes) {
        if (request_.report.counters == nullptr) return;
        request_.report.counters->reusedBytes.fetch_add(bytes - credited_, std::memory_order_relaxed);
        credited_ = bytes;
    }
    const RangeClient& client() const { return client_; }

private:
    // The whole patch (index, hints, ranges) is bounded like the whole
    // download it stands for; the download it may fall back to has its own.
    static std::chrono::steady_clock::time_point deadlineOf(std::int64_t timeoutMs) {
        if (timeoutMs <= 0) return std::chrono::steady_clock::time_point::max();
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }

    // The fetch segments plan[next...] one request asks for: up to
    // GroupRanges of them and GroupBytes; last is the last plan index the
    // group covers.
    static std::vector<std::size_t> groupAt(const std::vector<Segment>& plan, std::size_t next, std::size_t& last) {
        std::vector<std::size_t> group;
        std::uint64_t groupBytes = 0;
        for (std::size_t j = next; j < plan.size() && group.size() < GroupRanges; ++j) {
            if (!plan[j].fetch) continue;
            if (!group.empty() && groupBytes + plan[j].length > GroupBytes) break;
            group.push_back(j);
            groupBytes += plan[j].length;
        }
        last = group.empty() ? plan.size() - 1 : group.back();
        return group;
    }

    static std::size_t groupCount(const std::vector<Segment>& plan) {
        std::size_t groups = 0;
        for (std::size_t next = 0, last = 0; next < plan.size(); next = last + 1) {
            if (!groupAt(plan, next, last).empty()) ++groups;
        }
        return groups;
    }

    std::optional<BodyResult> attempt() {
        if (!request_.expected.checkable()) throw NoPatch{"no digest to check a patched file against"};
        const bool others = request_.others && request_.others->size() > 0;
        const ChunkIndex index = fetchIndex();
        FileHandle old = openOld();
        // An old copy many times the new file's size is not an earlier
        // version of it (a player's `truncate -s 16T` is all zeros): reading
        // it would only hold the download.
        if (old) {
            const std::optional<platform::FileStamp> size = platform::stampOfOpenFile(old.get());
            if (!size ||
                size->size / OtherCopiesReadFactor > std::max<std::uint64_t>(index.fileSize, NothingInCommonAfter))
                old.reset();
        }
        if (!old && !others) throw NoPatch{"no old file to patch"};
        std::vector<OldChunk> table;
        if (old) {
            std::vector<ChunkHash> wanted;
            wanted.reserve(index.chunks.size());
            for (const ChunkEntry& chunk : index.chunks) wanted.push_back(chunk.hash);
            std::sort(wanted.begin(), wanted.end());
            wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
            const std::optional<platform::FileStamp> stamp = platform::stampOfOpenFile(old.get());
            if (!chunkInto(old.get(), stamp ? stamp->size : 0, index.params, wanted, 0, table))
                throw NoPatch{"the old file could not be read"};
            sortTable(table);
        }
        std::vector<Segment> plan = planSegments(index, table);
        if (others && reused_ < index.fileSize) {
            lendFromOthers(index, plan, table);
            plan = planSegments(index, table);
        }
        std::vector<OldChunk>().swap(table);
        if (reused_ == 0)
            throw NoPatch{old ? "nothing in common with the old file" : "nothing in common with the old files"};
        if (reused_ * Worthwhile < index.fileSize) throw NoPatch{"too little in common with the old file"};
        old_ = std::move(old);
        const auto groups = static_cast<std::uint32_t>(std::min<std::size_t>(groupCount(plan), 1u << 20));
        requestCap_ = client_.requests() + RequestsPerGroup * (groups + 1);
        if (old_ && index.hintBlock != 0) useHints(index, plan);
        credit(static_cast<std::int64_t>(reused_));
        openSpool();
        try {
            std::size_t next = 0;
            while (next < plan.size()) {
                std::size_t last = 0;
                const std::vector<std::size_t> group = groupAt(plan, next, last);
                if (!group.empty() && !fetchGroup(plan, group)) return finishWhole();
                for (std::size_t k = next; k <= last; ++k) write(plan[k], index);
                bodies_.clear();
                next = last + 1;
            }
        } catch (const WholeInstead&) {
            return finishWhole();
        }
        return finishPatched();
    }

    // The index without its hints (what the manifest vouches for): its first
    // IndexFirstAsk bytes, then the rest when its header says there is more.
    // Hints that came with it (a server that sends the whole file) are kept.
    ChunkIndex fetchIndex() {
        const std::string url = request_.url + ChunkIndexSuffix;
        std::string bytes;
        bool whole = false;
        if (!fetchIndexBytes(url, 0, IndexFirstAsk, bytes, whole)) {
            // A server that refuses a range running past the end of a short
            // file (which HTTP says to cut there): the index whole.
            if (lastStatus_ != 416) throw NoPatch{"the chunk index could not be fetched"};
            std::optional<std::string> all = client_.fetchSmall(url, ChunkIndexByteLimit);
            if (!all) throw NoPatch{"the chunk index could not be fetched"};
            bytes = std::move(*all);
            whole = true;
        }
        const std::optional<std::size_t> length = chunkIndexLength(bytes);
        if (!length) throw NoPatch{"the chunk index does not parse"};
        if (bytes.size() < *length && !whole) {
            std::string rest;
            if (!fetchIndexBytes(url, bytes.size(), *length - bytes.size(), rest, whole))
                throw NoPatch{"the chunk index could not be fetched"};
            if (whole) bytes.clear();
            bytes += rest;
        }
        if (bytes.size() < *length) throw NoPatch{"the chunk index does not parse"};
        const std::string vouched = bytes.substr(0, *length);
        if (sha256Hex(vouched) != request_.indexDigest) throw NoPatch{"the chunk index does not match its digest"};
        std::optional<ChunkIndex> index = parseChunkIndex(vouched);
        if (!index) throw NoPatch{"the chunk index does not parse"};
        hintsAt_ = *length;
        knownHints_ = bytes.substr(*length);
        return std::move(*index);
    }

    // Bytes [first, first + length) of the index file, or the whole file
    // (whole set) when the server sends it instead. False when neither came.
    bool fetchIndexBytes(const std::string& url, std::uint64_t first, std::uint64_t length, std::string& out,
                         bool& whole) {
        std::string wholeBody;
        RangeAnswer answer =
            fetch(url, {ByteRange{first, length}}, length + 4096, [&](const char* data, std::size_t size) {
                if (wholeBody.size() + size > ChunkIndexByteLimit) return false;
                wholeBody.append(data, size);
                return true;
            });
        lastStatus_ = answer.status;
        if (answer.kind == RangeAnswer::Kind::whole) {
            out = std::move(wholeBody);
            whole = true;
            return true;
        }
        if (answer.kind != RangeAnswer::Kind::pieces) return false;
        for (const RangePiece& piece : answer.pieces) {
            if (piece.first != first) continue;
            out = answer.body.substr(piece.bodyOffset, piece.length);
            return true;
        }
        return false;
    }

    // Chunks overwritten in place: a run of fetches between two stretches of
    // the own old copy that sit as far apart there as in the new file (or the
    // file's ends) has its old counterpart at the same distance. For each of
    // its hint blocks, the hint is compared with the old bytes there, and
    // only the blocks that differ are fetched; the chunk hashes check the
    // result when it is written. Hints that cannot be had leave the fetches
    // whole.
    void useHints(const ChunkIndex& index, std::vector<Segment>& plan) {
        const std::optional<platform::FileStamp> stamp = platform::stampOfOpenFile(old_.get());
        if (!stamp) return;
        const std::uint64_t oldSize = stamp->size;
        const std::uint64_t block = index.hintBlock;
        // Which blocks' hints each hinted segment needs, gathered first so that
        // one request brings many.
        std::vector<std::size_t> hinted;
        std::uint64_t hintedBytes = 0;
        for (std::size_t j = 0; j < plan.size();) {
            if (!plan[j].fetch) {
                ++j;
                continue;
            }
            std::size_t k = j;
            while (k < plan.size() && plan[k].fetch) ++k;
            const bool leftOwn = j == 0 || plan[j - 1].from == 0;
            const bool rightOwn = k == plan.size() || plan[k].from == 0;
            const std::uint64_t newAt = plan[j].target;
            const std::uint64_t newEnd = plan[k - 1].target + plan[k - 1].length;
            const std::uint64_t oldAt = j == 0 ? 0 : plan[j - 1].source + plan[j - 1].length;
            const std::uint64_t oldEnd = k == plan.size() ? oldSize : plan[k].source;
            if (leftOwn && rightOwn && oldEnd >= oldAt && oldEnd - oldAt == newEnd - newAt &&
                hintedBytes + (newEnd - newAt) <= HintedBytesLimit) {
                hintedBytes += newEnd - newAt;
                for (std::size_t m = j; m < k; ++m) {
                    plan[m].hinted = true;
                    plan[m].delta = static_cast<std::int64_t>(oldAt) - static_cast<std::int64_t>(newAt);
                    hinted.push_back(m);
                }
            }
            j = k;
        }
        if (hinted.empty()) return;
        std::vector<ByteRange> hintRanges;  // in the index file, ascending
        for (std::size_t m : hinted) {
            const std::uint64_t first = hintsAt_ + plan[m].target / block * ChunkHintBytes;
            const std::uint64_t end = hintsAt_ + ((plan[m].target + plan[m].length - 1) / block + 1) * ChunkHintBytes;
            if (!hintRanges.empty() && hintRanges.back().first + hintRanges.back().length >= first) {
                hintRanges.back().length = std::max(hintRanges.back().length, end - hintRanges.back().first);
            } else {
                hintRanges.push_back(ByteRange{first, end - first});
            }
        }
        std::map<std::uint64_t, std::string> hints;  // by offset in the index file
        if (!fetchHints(hintRanges, hints)) {
            for (std::size_t m : hinted) plan[m].hinted = false;
            return;
        }
        std::vector<std::uint8_t> buffer(block);
        for (std::size_t m : hinted) {
            Segment& segment = plan[m];
            const std::uint64_t end = segment.target + segment.length;
            for (std::uint64_t k = segment.target / block; k * block < end; ++k) {
                const std::uint64_t blockAt = k * block;
                const std::uint64_t blockLength = std::min<std::uint64_t>(block, index.fileSize - blockAt);
                const std::uint64_t from = std::max(blockAt, segment.target);
                const std::uint64_t to = std::min(blockAt + blockLength, end);
                if (sameBlock(hints, hintsAt_ + k * ChunkHintBytes, blockAt, blockLength, segment.delta, oldSize,
                              buffer))
                    continue;
                if (!segment.needs.empty() &&
                    from - (segment.needs.back().first + segment.needs.back().length) < GapWorthAsking) {
                    segment.needs.back().length = to - segment.needs.back().first;
                } else {
                    segment.needs.push_back(ByteRange{from, to - from});
                }
            }
            reused_ += segment.length - neededBytes(segment.needs);
        }
        fitGroupsToOneRequest(plan);
    }

    static std::uint64_t neededBytes(const std::vector<ByteRange>& needs) {
        std::uint64_t bytes = 0;
        for (const ByteRange& need : needs) bytes += need.length;
        return bytes;
    }

    // However many blocks differ, a group's segments ask for no more ranges
    // than one request carries: the smallest gaps inside hinted segments are
    // fetched with the blocks around them until the group fits. Hints then
    // never add a request to those of the plan without them.
    void fitGroupsToOneRequest(std::vector<Segment>& plan) {
        struct Gap {
            std::uint64_t bytes;
            std::size_t segment;
            std::size_t after;  // the need the gap follows
        };
        for (std::size_t next = 0, last = 0; next < plan.size(); next = last + 1) {
            const std::vector<std::size_t> group = groupAt(plan, next, last);
            std::size_t ranges = 0;
            std::vector<Gap> gaps;
            for (std::size_t j : group) {
                const std::vector<ByteRange>& needs = plan[j].needs;
                ranges += plan[j].hinted ? needs.size() : 1;
                if (!plan[j].hinted) continue;
                for (std::size_t i = 0; i + 1 < needs.size(); ++i)
                    gaps.push_back(Gap{needs[i + 1].first - (needs[i].first + needs[i].length), j, i});
            }
            if (ranges <= GroupRanges) continue;
            // Each segment keeps at least one range and a group holds at most
            // GroupRanges segments, so there are enough gaps to close.
            std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.bytes < b.bytes; });
            gaps.resize(ranges - GroupRanges);
            std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) {
                return a.segment != b.segment ? a.segment < b.segment : a.after > b.after;
            });
            // From each segment's last need backwards, so the indexes stay true.
            for (const Gap& gap : gaps) {
                std::vector<ByteRange>& needs = plan[gap.segment].needs;
                needs[gap.after].length =
                    needs[gap.after + 1].first + needs[gap.after + 1].length - needs[gap.after].first;
                needs.erase(needs.begin() + static_cast<std::ptrdiff_t>(gap.after) + 1);
                reused_ -= gap.bytes;
            }
        }
    }

    // Fetches the hint ranges of the index file (beyond those that came
    // with the index) into hints, keyed by their offset. False when any
    // cannot be had.
    bool fetchHints(const std::vector<ByteRange>& ranges, std::map<std::uint64_t, std::string>& hints) {
        const std::string url = request_.url + ChunkIndexSuffix;
        if (oneRangePerRequest_) return false;
        std::vector<ByteRange> wanted;
        for (const ByteRange& range : ranges) {
            if (range.first + range.length <= hintsAt_ + knownHints_.size()) {
                hints[range.first] = knownHints_.substr(range.first - hintsAt_, range.length);
            } else {
                wanted.push_back(range);
            }
        }
        for (std::size_t at = 0; at < wanted.size();) {
            const std::size_t count = std::min(GroupRanges, wanted.size() - at);
            const std::vector<ByteRange> batch(wanted.begin() + at, wanted.begin() + at + count);
            std::uint64_t bytes = 0;
            for (const ByteRange& range : batch) bytes += range.length + 200;
            bool sentWhole = false;
            RangeAnswer answer = fetch(url, batch, bytes + 4096, [&](const char*, std::size_t) {
                sentWhole = true;
                return false;  // a server that ignores ranges here: no hints
            });
            if (answer.kind != RangeAnswer::Kind::pieces || sentWhole) return false;
            std::size_t found = 0;
            for (const ByteRange& range : batch) {
                for (const RangePiece& piece : answer.pieces) {
                    if (piece.first <= range.first && range.first + range.length <= piece.first + piece.length) {
                        hints[range.first] =
                            answer.body.substr(piece.bodyOffset + (range.first - piece.first), range.length);
                        ++found;
                        break;
                    }
                }
            }
            if (found != batch.size()) {
                // A server that answers several ranges with one: hints would
                // cost a request each, more than they save. The chunks are
                // fetched whole, one range per request.
                if (count > 1) oneRangePerRequest_ = true;
                return false;
            }
            at += count;
        }
        return true;
    }

    // Whether the hint of the new file's block (at hintOffset in the index
    // file) is that of the old bytes at the same place plus delta.
    bool sameBlock(const std::map<std::uint64_t, std::string>& hints, std::uint64_t hintOffset, std::uint64_t blockAt,
                   std::uint64_t blockLength, std::int64_t delta, std::uint64_t oldSize,
                   std::vector<std::uint8_t>& buffer) {
        auto range = hints.upper_bound(hintOffset);
        if (range == hints.begin()) return false;
        --range;
        if (hintOffset + ChunkHintBytes > range->first + range->second.size()) return false;
        const unsigned char* hint =
            reinterpret_cast<const unsigned char*>(range->second.data() + (hintOffset - range->first));
        const std::uint32_t wanted = static_cast<std::uint32_t>(hint[0]) | static_cast<std::uint32_t>(hint[1]) << 8 |
                                     static_cast<std::uint32_t>(hint[2]) << 16 |
                                     static_cast<std::uint32_t>(hint[3]) << 24;
        const std::int64_t oldAt = static_cast<std::int64_t>(blockAt) + delta;
        if (oldAt < 0 || static_cast<std::uint64_t>(oldAt) + blockLength > oldSize) return false;
        if (!platform::seekFile(old_.get(), static_cast<std::uint64_t>(oldAt))) return false;
        if (std::fread(buffer.data(), 1, blockLength, old_.get()) != blockLength) return false;
        return chunkHint(buffer.data(), blockLength) == wanted;
    }

    // The file's own old copy, opened through the install tree's folder
    // handles; null when there is none to open, or a link on the way would
    // lead elsewhere.
    FileHandle openOld() {
        std::FILE* file = nullptr;
        platform::FolderHandle folder;
        const std::optional<std::string> name = openFolderOf(toLocalPath(request_.key), folder);
        if (!name || folder.openForReading(*name, &file) != platform::ReadOpen::opened) return nullptr;
        return FileHandle(file);
    }

    // Appends to table the chunks of an old copy, read from its current
    // position, whose hashes are wanted (sorted). The file's own old copy,
    // when it shares nothing with the new file in its first quarter, is taken
    // for one that shares nothing at all: reading the rest would only delay
    // the download. Another file's copy is read to its end (bounded by
    // lendFromOthers): the half of a split pack that a file takes is often its
    // last. False when a read fails.
    bool chunkInto(std::FILE* file, std::uint64_t size, const ChunkParams& params, const std::vector<ChunkHash>& wanted,
                   std::uint32_t from, std::vector<OldChunk>& table) {
        const std::uint64_t lookAhead =
            from == 0 ? std::max<std::uint64_t>(size / 4, NothingInCommonAfter) : ~std::uint64_t{0};
        std::uint64_t matched = 0;
        try {
            return chunkStream(file, params, [&](std::uint64_t offset, std::uint32_t length, const ChunkHash& hash) {
                if (cancelled_.load()) throw NoPatch{"cancelled"};
                if (std::binary_search(wanted.begin(), wanted.end(), hash)) {
                    table.push_back(OldChunk{hash, length, from, offset});
                    matched += length;
                } else if (matched == 0 && offset + length >= lookAhead) {
                    throw StopReading{};
                }
            });
        } catch (const StopReading&) {
            return true;
        }
    }

    static void sortTable(std::vector<OldChunk>& table) {
        // The own copy first among equal chunks: its bytes need no second check.
        std::sort(table.begin(), table.end(), [](const OldChunk& a, const OldChunk& b) {
            if (a.hash != b.hash) return a.hash < b.hash;
            if (a.length != b.length) return a.length < b.length;
            return a.from < b.from;
        });
    }

    // Looks for the chunks the plan fetches in the other stale files' old
    // copies, in key order, while the bytes read stay within
    // OtherCopiesReadFactor times those missing; adds what it finds to table.
    void lendFromOthers(const ChunkIndex& index, const std::vector<Segment>& plan, std::vector<OldChunk>& table) {
        OldCopies& others = *request_.others;
        std::vector<ChunkHash> wanted;
        std::uint64_t missing = 0;
        for (const Segment& segment : plan) {
            if (!segment.fetch) continue;
            missing += segment.length;
            for (std::size_t c = segment.firstChunk; c < segment.firstChunk + segment.chunkCount; ++c)
                wanted.push_back(index.chunks[c].hash);
        }
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        std::uint64_t budget = missing * OtherCopiesReadFactor;
        for (std::size_t i = 0; i < others.size() && !wanted.empty(); ++i) {
            if (others.key(i) == request_.key || others.bytes(i) > budget) continue;
            budget -= others.bytes(i);
            const std::size_t before = table.size();
            // A copy that cannot be read lends what it gave before the failure:
            // every chunk taken from it is checked on use.
            others.read(i, 0, [&](std::FILE* file) {
                return chunkInto(file, others.bytes(i), index.params, wanted, static_cast<std::uint32_t>(i + 1), table);
            });
            std::vector<ChunkHash> found;
            for (std::size_t k = before; k < table.size(); ++k) found.push_back(table[k].hash);
            std::sort(found.begin(), found.end());
            std::vector<ChunkHash> still;
            std::set_difference(wanted.begin(), wanted.end(), found.begin(), found.end(), std::back_inserter(still));
            wanted.swap(still);
        }
        sortTable(table);
    }

    std::vector<Segment> planSegments(const ChunkIndex& index, const std::vector<OldChunk>& table) {
        std::vector<Segment> plan;
        std::uint64_t target = 0;
        reused_ = 0;
        for (std::size_t i = 0; i < index.chunks.size(); ++i) {
            const ChunkEntry& chunk = index.chunks[i];
            const auto found =
                std::lower_bound(table.begin(), table.end(), std::make_pair(chunk.hash, chunk.length), chunkBefore);
            const bool have = found != table.end() && sameChunk(*found, chunk.hash, chunk.length);
            Segment* last = plan.empty() ? nullptr : &plan.back();
            if (have) {
                reused_ += chunk.length;
                if (last != nullptr && !last->fetch && last->from == found->from &&
                    last->source + last->length == found->offset) {
                    last->length += chunk.length;
                    ++last->chunkCount;
                } else {
                    plan.push_back(
                        Segment{false, target, found->offset, chunk.length, i, 1, found->from, false, 0, {}});
                }
            } else if (last != nullptr && last->fetch && last->length + chunk.length <= GroupBytes) {
                last->length += chunk.length;
                ++last->chunkCount;
            } else {
                plan.push_back(Segment{true, target, 0, chunk.length, i, 1, 0, false, 0, {}});
            }
            target += chunk.length;
        }
        return plan;
    }

    void openSpool() {
        // A note left by a whole download that broke off would have the next
        // run continue these bytes as if they were that download's.
        removeResumeNote(spoolPath_);
        spool_.reset(createSpoolFile(spoolPath_));
        if (!spool_) throw NoPatch{"the spool file could not be made"};
        spoolBuffer_.reset(new char[CopyBlock]);
        std::setvbuf(spool_.get(), spoolBuffer_.get(), _IOFBF, CopyBlock);
        digest_ = std::make_unique<BodyDigest>(request_.expected);
    }

    void dropSpool() {
        if (!spool_) return;
        spool_.reset();
        removeSpoolFile(spoolPath_);
    }

    // Fetches the ranges the group's segments need, all in one request while
    // the server answers multipart/byteranges. A server that answers several
    // ranges with one of them, or all of them merged into one, is asked one
    // range per segment from then on (a hinted segment's needs as one span):
    // hints never add a request to the plan's. False when the server sent the
    // whole file instead (it is then in the spool); throws NoPatch when a
    // range cannot be had or the patch's requests run out.
    bool fetchGroup(std::vector<Segment>& plan, const std::vector<std::size_t>& group) {
        if (!oneRangePerRequest_) {
            std::vector<ByteRange> ranges;
            std::uint64_t bytes = 0;
            for (std::size_t j : group) {
                for (const ByteRange& range : needsOf(plan[j])) {
                    ranges.push_back(range);
                    bytes += range.length + 200;
                }
            }
            if (ranges.empty()) return true;
            if (!ask(ranges, bytes + 4096)) return false;
            if (std::all_of(ranges.begin(), ranges.end(), [&](const ByteRange& range) { return findRange(range); }))
                return true;
            if (ranges.size() == 1) throw NoPatch{"the server did not send a range asked for"};
            oneRangePerRequest_ = true;
        }
        for (std::size_t j : group) {
            Segment& segment = plan[j];
            const std::vector<ByteRange> needs = needsOf(segment);
            if (std::all_of(needs.begin(), needs.end(), [&](const ByteRange& need) { return findRange(need); }))
                continue;
            const ByteRange span{needs.front().first, needs.back().first + needs.back().length - needs.front().first};
            if (segment.hinted && needs.size() > 1) {
                // The gaps between its needs come too now: not reused after all.
                reused_ -= span.length - neededBytes(needs);
                credit(static_cast<std::int64_t>(reused_));
                segment.needs = {span};
            }
            if (!ask({span}, span.length + 4096)) return false;
            if (findRange(span) == nullptr) throw NoPatch{"the server did not send a range asked for"};
        }
        return true;
    }

    // Every request of the patch goes through here: none beyond requestCap_.
    RangeAnswer fetch(const std::string& url, const std::vector<ByteRange>& ranges, std::uint64_t limit,
                      const WholeBodyWriter& whole) {
        if (client_.requests() >= requestCap_) throw NoPatch{"the patch needs more requests than it is worth"};
        return client_.fetchRanges(url, ranges, static_cast<std::size_t>(limit), whole);
    }

    // One request; false when the answer is the whole file.
    bool ask(const std::vector<ByteRange>& ranges, std::uint64_t limit) {
        RangeAnswer answer = fetch(request_.url, ranges, limit,
                                   [this](const char* data, std::size_t size) { return takeWhole(data, size); });
        if (answer.kind == RangeAnswer::Kind::whole) {
            wholeStatus_ = answer.status;
            return false;
        }
        // A whole body the patch's time cut off gives way to the whole
        // download, which has a time of its own; any other break fails the
        // attempt as a plain download's would.
        if (wholeStarted_ && !client_.outOfTime()) throw WholeBroke{answer.error};
        if (answer.kind == RangeAnswer::Kind::failed) throw NoPatch{answer.error};
        bodies_.push_back(Fetched{std::move(answer.body), std::move(answer.pieces)});
        return true;
    }

    const char* findRange(const ByteRange& range) const {
        for (const Fetched& body : bodies_) {
            for (const RangePiece& piece : body.pieces) {
                if (piece.first <= range.first && range.first + range.length <= piece.first + piece.length)
                    return body.bytes.data() + piece.bodyOffset + (range.first - piece.first);
            }
        }
        return nullptr;
    }

    // The server sent the whole file for a range request: it is the body, as
    // a plain download's would be, from its first byte.
    bool takeWhole(const char* data, std::size_t size) {
        if (!wholeStarted_) {
            wholeStarted_ = true;
            if (!restartSpool()) return false;
        }
        digest_->update(data, size);
        return std::fwrite(data, 1, size, spool_.get()) == size;
    }

    bool restartSpool() {
        // Closed before it is made afresh: Windows removes no file held open.
        spool_.reset();
        spool_.reset(createSpoolFile(spoolPath_));
        if (!spool_) return false;
        std::setvbuf(spool_.get(), spoolBuffer_.get(), _IOFBF, CopyBlock);
        digest_ = std::make_unique<BodyDigest>(request_.expected);
        return true;
    }

    void write(const Segment& segment, const ChunkIndex& index) {
        if (segment.fetch) {
            if (segment.hinted) return writeHinted(segment, index);
            const char* fetched = findRange(ByteRange{segment.target, segment.length});
            if (fetched == nullptr) throw NoPatch{"the server did not send a range asked for"};
            const char* at = fetched;
            for (std::size_t c = segment.firstChunk; c < segment.firstChunk + segment.chunkCount; ++c) {
                const ChunkEntry& chunk = index.chunks[c];
                if (hashChunk(reinterpret_cast<const std::uint8_t*>(at), chunk.length) != chunk.hash)
                    throw NoPatch{"a fetched chunk does not match its hash"};
                at += chunk.length;
            }
            put(fetched, segment.length);
            fetched_ += segment.length;
            return;
        }
        if (segment.from != 0) return copyChecked(segment, index);
        if (!platform::seekFile(old_.get(), segment.source)) throw NoPatch{"the old file could not be read"};
        if (!copyBuffer_) copyBuffer_.reset(new char[CopyBlock]);
        std::uint64_t left = segment.length;
        while (left > 0) {
            if (cancelled_.load()) throw NoPatch{"cancelled"};
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, CopyBlock));
            // Shorter than when it was cut: the old file changed meanwhile.
            if (std::fread(copyBuffer_.get(), 1, want, old_.get()) != want)
                throw NoPatch{"the old file changed while it was patched"};
            put(copyBuffer_.get(), want);
            left -= want;
        }
    }

    // A fetch overwritten in place: the old bytes at the same place with the
    // fetched blocks laid over them, each chunk checked; a chunk that does
    // not match (a hint matched bytes that differ) is fetched whole.
    void writeHinted(const Segment& segment, const ChunkIndex& index) {
        // One chunk at a time: the assembly never holds more than the
        // largest chunk.
        std::uint64_t at = segment.target;
        for (std::size_t c = segment.firstChunk; c < segment.firstChunk + segment.chunkCount; ++c) {
            if (cancelled_.load()) throw NoPatch{"cancelled"};
            const ChunkEntry& chunk = index.chunks[c];
            const std::uint64_t end = at + chunk.length;
            assembly_.resize(chunk.length);
            const std::uint64_t oldAt = static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + segment.delta);
            if (!platform::seekFile(old_.get(), oldAt) ||
                std::fread(assembly_.data(), 1, chunk.length, old_.get()) != chunk.length)
                throw NoPatch{"the old file changed while it was patched"};
            std::uint64_t fetchedHere = 0;
            for (const ByteRange& need : segment.needs) {
                const std::uint64_t from = std::max(need.first, at);
                const std::uint64_t to = std::min(need.first + need.length, end);
                if (from >= to) continue;
                const char* fetched = findRange(need);
                if (fetched == nullptr) throw NoPatch{"the server did not send a range asked for"};
                std::memcpy(assembly_.data() + (from - at), fetched + (from - need.first), to - from);
                fetchedHere += to - from;
            }
            if (hashChunk(reinterpret_cast<const std::uint8_t*>(assembly_.data()), chunk.length) != chunk.hash) {
                // A hint that matched bytes which differ: the chunk whole.
                const ByteRange whole{at, chunk.length};
                if (findRange(whole) == nullptr && !ask({whole}, chunk.length + 4096)) throw WholeInstead{};
                const char* fetched = findRange(whole);
                if (fetched == nullptr) throw NoPatch{"the server did not send a range asked for"};
                std::memcpy(assembly_.data(), fetched, chunk.length);
                if (hashChunk(reinterpret_cast<const std::uint8_t*>(assembly_.data()), chunk.length) != chunk.hash)
                    throw NoPatch{"a fetched chunk does not match its hash"};
                // What the hints had counted as reused in it was fetched after all.
                reused_ -= chunk.length - fetchedHere;
                credit(static_cast<std::int64_t>(reused_));
            }
            put(assembly_.data(), chunk.length);
            at = end;
        }
    }

    // Another file's chunks, each checked against the index before it is used.
    void copyChecked(const Segment& segment, const ChunkIndex& index) {
        std::uint64_t at = segment.source;
        for (std::size_t c = segment.firstChunk; c < segment.firstChunk + segment.chunkCount; ++c) {
            if (cancelled_.load()) throw NoPatch{"cancelled"};
            const ChunkEntry& chunk = index.chunks[c];
            if (chunkBuffer_.size() < chunk.length) chunkBuffer_.resize(chunk.length);
            const bool read = request_.others->read(segment.from - 1, at, [&](std::FILE* file) {
                return std::fread(chunkBuffer_.data(), 1, chunk.length, file) == chunk.length;
            });
            if (!read || hashChunk(chunkBuffer_.data(), chunk.length) != chunk.hash)
                throw NoPatch{"a chunk of another file's old copy does not match its hash"};
            put(reinterpret_cast<const char*>(chunkBuffer_.data()), chunk.length);
            at += chunk.length;
        }
    }

    void put(const char* data, std::uint64_t size) {
        digest_->update(data, static_cast<std::size_t>(size));
        if (std::fwrite(data, 1, static_cast<std::size_t>(size), spool_.get()) != size)
            throw NoPatch{"the spool file could not be written"};
    }

    TransferOutcome outcome(std::int32_t status) const {
        TransferOutcome outcome;
        outcome.statusCode = status;
        outcome.bytesReceived = client_.bytesReceived();
        outcome.requests = client_.requests();
        return outcome;
    }

    // The spool, written out but kept open: installation judges what it
    // renames by this handle (see SpooledBody).
    bool flushSpool() { return std::fflush(spool_.get()) == 0 && !std::ferror(spool_.get()); }

    SpooledBody handOverSpool() { return SpooledBody(spoolPath_, spool_.release(), std::move(spoolBuffer_)); }

    BodyResult finishPatched() {
        if (!flushSpool()) throw NoPatch{"the spool file could not be written"};
        if (!digest_->finishAndMatch()) throw NoPatch{"the patched file does not match its digest"};
        BodyResult result(handOverSpool(), digest_->md5());
        TransferOutcome done = outcome(206);
        done.patched = true;
        done.reusedBytes = reused_;
        result.setOutcome(std::move(done));
        return result;
    }

    // The server answered a range request with the whole file: that is this
    // attempt's body, checked like a plain download's, never fetched again.
    BodyResult finishWhole() {
        if (!wholeStarted_ && !restartSpool()) throw NoPatch{"the spool file could not be made"};
        const bool closed = flushSpool();
        const bool matches = digest_->finishAndMatch();
        TransferOutcome whole = outcome(wholeStatus_);
        if (!closed || !matches) {
            dropSpool();
            whole.error = closed ? "the body does not match its digest" : "the body could not be written";
            BodyResult failed(BodyFailed);
            failed.setOutcome(std::move(whole));
            return failed;
        }
        BodyResult result(handOverSpool(), digest_->md5());
        result.setOutcome(std::move(whole));
        return result;
    }

public:
    // The whole body a server sent broke off: the attempt failed as a plain
    // download's would.
    struct WholeBroke {
        std::string why;
    };

private:
    struct Fetched {
        std::string bytes;
        std::vector<RangePiece> pieces;
    };

    const PatchRequest& request_;
    std::string spoolPath_;  // request_.spoolPath, or the free name the spool took beside it
    const std::atomic<bool>& cancelled_;
    RangeClient client_;
    FileHandle old_;
    std::unique_ptr<char[]> spoolBuffer_;  // before spool_: outlives it
    FileHandle spool_;
    std::unique_ptr<char[]> copyBuffer_;
    std::vector<std::uint8_t> chunkBuffer_;  // one chunk of another file's copy (at most 16 MiB)
    std::vector<char> assembly_;             // one chunk of a hinted fetch segment
    std::int32_t lastStatus_ = 0;            // of the last index request
    std::uint64_t hintsAt_ = 0;              // where the index file's hints begin
    std::string knownHints_;                 // the start of the hints, when they came with the index
    std::unique_ptr<BodyDigest> digest_;
    std::deque<Fetched> bodies_;  // a deque: pointers into earlier bodies stay valid as more come
    bool oneRangePerRequest_ = false;
    std::uint32_t requestCap_ = std::numeric_limits<std::uint32_t>::max();  // set once the plan is known
    bool wholeStarted_ = false;
    std::int32_t wholeStatus_ = 200;
    std::uint64_t reused_ = 0;
    std::uint64_t fetched_ = 0;
    std::int64_t credited_ = 0;
    std::string why_;
};

// The fallback: the file whole, on the transfer threads, waited for here so
// that the patch's handle gives its result; a cancel reaches it too.
BodyResult downloadWhole(const PatchRequest& request, const std::atomic<bool>& cancelled) {
    BodyFuture whole =
        startFileRequest(request.url, request.timeoutMs, {}, request.spoolPath, request.expected, request.report);
    while (!isReady(whole)) {
        if (cancelled.load()) whole.cancel();
        platform::sleepMilliseconds(20);
    }
    return take(whole);
}

BodyResult runPatch(const PatchRequest& request, const std::atomic<bool>& cancelled) {
    Patcher patcher(request, cancelled);
    std::optional<BodyResult> patched = patcher.run();
    if (patched && patched->outcome().patched) return std::move(*patched);
    patcher.credit(0);
    if (patched) return std::move(*patched);
    // Bytes fetched for a patch that gave way are thrown away with it.
    const RangeClient& client = patcher.client();
    if (request.report.counters != nullptr && client.bytesReceived() != 0)
        request.report.counters->discardedBytes.fetch_add(static_cast<std::int64_t>(client.bytesReceived()),
                                                          std::memory_order_relaxed);
    if (cancelled.load()) return BodyResult(BodyFailed);
    BodyResult result = downloadWhole(request, cancelled);
    TransferOutcome outcome = result.outcome();
    outcome.bytesReceived += client.bytesReceived();
    outcome.requests = client.requests() + 1;
    const std::string note = "not patched: " + patcher.why();
    outcome.error = outcome.error.empty() ? note : note + "; " + outcome.error;
    result.setOutcome(std::move(outcome));
    return result;
}

struct PatchJob {
    PatchRequest request;
    CompletionNotifier notify;
    std::shared_ptr<detail::RequestState<BodyResult>> state;
};

// Stores the result and wakes the handle the way a file request does: the
// value, then the notifier, then the end the handle's drop waits for.
void complete(PatchJob& job, std::optional<BodyResult> value, std::exception_ptr error) {
    detail::RequestState<BodyResult>& state = *job.state;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.value = std::move(value);
        state.error = error;
        state.finished = true;
    }
    state.finishedSignal.notify_all();
    if (job.notify) {
        try {
            job.notify();
        } catch (...) {
            // The scheduler's next wake-up finds the result.
        }
    }
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.ended = true;
    }
    state.finishedSignal.notify_all();
}

class PatchThreads {
public:
    void add(std::unique_ptr<PatchJob> job) {
        std::call_once(started_, [this] {
            for (int i = 0; i < PatchThreadCount; ++i) platform::startLifelongThread([this] { serve(); });
        });
        {
            std::lock_guard<std::mutex> guard(lock_);
            jobs_.push_back(std::move(job));
        }
        added_.notify_one();
    }

private:
    void serve() {
        for (;;) {
            std::unique_ptr<PatchJob> job;
            {
                std::unique_lock<std::mutex> guard(lock_);
                added_.wait(guard, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            std::optional<BodyResult> value;
            std::exception_ptr error;
            try {
                value.emplace(runPatch(job->request, job->state->cancelled));
            } catch (...) {
                error = std::current_exception();
            }
            complete(*job, std::move(value), error);
        }
    }

    std::once_flag started_;
    std::mutex lock_;
    std::condition_variable added_;
    std::deque<std::unique_ptr<PatchJob>> jobs_;
};

PatchThreads& patchThreads() {
    static auto* const threads = new PatchThreads();  // never destroyed: its threads live until exit
    return *threads;
}

}  // namespace

BodyFuture startPatchRequest(PatchRequest request, CompletionNotifier notify) {
    auto job = std::make_unique<PatchJob>();
    job->request = std::move(request);
    job->notify = std::move(notify);
    job->state = std::make_shared<detail::RequestState<BodyResult>>();
    std::shared_ptr<detail::RequestState<BodyResult>> state = job->state;
    patchThreads().add(std::move(job));
    return BodyFuture(std::move(state));
}

}  // namespace corvane

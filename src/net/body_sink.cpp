#include "net/body_sink.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "net/header_field.h"
#include "net/http_request.h"

namespace corvane {
namespace {

// The most a body kept in memory reserves ahead of its arrival.
constexpr curl_off_t MemoryReserveLimit = 64 << 20;
// The spool file's stdio buffer. libcurl hands a body over in pieces of at most
// 16 KiB; gathered here, a 256 KiB file is one write() and a large one goes out
// in 256 KiB writes. (setvbuf without a buffer of our own would keep glibc's
// 4 KiB one whatever size is asked for: two writes per piece.)
constexpr std::size_t SpoolBufferBytes = 256 * 1024;
// Bodies announced smaller than this are fetched again whole when their
// transfer breaks off: that costs less than a note beside each of thousands of
// small files.
constexpr curl_off_t ResumeThreshold = 4 << 20;

}  // namespace

std::string BodySink::validator() const {
    if (isUsableValidator(entityTag)) return entityTag;
    return isUsableValidator(lastModified) ? lastModified : std::string();
}

void BodySink::openBuffer() {
    spoolBuffer.reset(new char[SpoolBufferBytes]);
    std::setvbuf(spool, spoolBuffer.get(), _IOFBF, SpoolBufferBytes);
}

void BodySink::noteForResume() {
    const std::string tag = validator();
    std::optional<std::uint64_t> length;
    if (announced >= 0) length = static_cast<std::uint64_t>(announced);
    const bool worth = announced < 0 || announced >= static_cast<curl_off_t>(ResumeThreshold);
    resumable = worth && status == 200 && !tag.empty() && writeResumeNote(*spoolPath, ResumeNote{tag, length});
    if (resumable) {
        noteMayExist = true;
    } else if (noteMayExist) {
        removeResumeNote(*spoolPath);
        noteMayExist = false;
    }
}

bool BodySink::moveToSpool() {
    spool = createSpoolFile(*spoolPath);
    if (spool == nullptr) return spoolFailed();
    noteForResume();
    openBuffer();
    if (!memory->empty() && std::fwrite(memory->data(), 1, memory->size(), spool) != memory->size())
        return spoolFailed();
    std::string().swap(*memory);
    return true;
}

bool BodySink::prepareResume() {
    std::FILE* file = nullptr;
    resumeFrom = takeResumePoint(*spoolPath, UnlistedSize, &file);
    if (!resumeFrom) return false;
    noteMayExist = true;
    spool = file;
    openBuffer();
    const std::uint64_t offset = resumeFrom->offset;
    std::uint64_t read = 0;
    std::unique_ptr<char[]> block(new char[SpoolBufferBytes]);
    while (read < offset) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(SpoolBufferBytes, offset - read));
        const std::size_t got = std::fread(block.get(), 1, want, spool);
        if (got == 0) break;
        if (digest != nullptr) digest->update(block.get(), got);
        read += got;
        if (!pass(block.get(), got)) break;
    }
    // The end must be where the bytes read end. Spooled bytes the stage
    // refuses are fetched again rather than refused: they may be a broken
    // disk's, not the server's.
    const bool stageRefused = refused;
    refused = false;
    refusal.clear();
    if (stageRefused || read != offset || std::fgetc(spool) != EOF || std::fseek(spool, 0, SEEK_END) != 0) {
        dropResume();
        return false;
    }
    return resumeFrom->length && *resumeFrom->length == offset;
}

void BodySink::dropResume() {
    discardSpool();
    noteMayExist = false;
    resumeFrom.reset();
    restartDigest();
}

bool BodySink::continueSpool() {
    const std::uint64_t offset = resumeFrom->offset;
    unsigned long long first = 0;
    if (std::sscanf(contentRange.c_str(), "bytes %llu-", &first) != 1 || first != offset) return false;
    // Part of what the player has, though they did not cross the network
    // now: received, not arrived (the speed is measured on arrivals).
    continuedCredit = static_cast<std::int64_t>(offset);
    if (report.counters != nullptr)
        report.counters->continuedBytes.fetch_add(continuedCredit, std::memory_order_relaxed);
    resumed = true;
    resumable = true;
    return true;
}

bool BodySink::pass(const char* data, std::size_t length) {
    if (length > handling.mostBytes - bodyBytes) {
        refused = true;
        refusal = "the body is larger than its listed " + std::to_string(handling.mostBytes) + " bytes";
        return false;
    }
    bodyBytes += length;
    if (handling.stage && !handling.stage->take(data, length)) {
        refused = true;
        refusal = handling.stage->why();
        return false;
    }
    return true;
}

bool BodySink::prepareFor() {
    sized = true;
    if (resumeFrom && status == 206) {
        // The whole body's length is the bytes already there and the rest.
        if (announced >= 0) announce(static_cast<curl_off_t>(resumeFrom->offset) + announced);
        if (announced >= 0 &&
            static_cast<std::uint64_t>(announced) > handling.mostBytes - std::min(handling.mostBytes, bodyBytes)) {
            refused = true;
            refusal = "the body is announced larger than its listed " + std::to_string(handling.mostBytes) + " bytes";
            return false;
        }
        return continueSpool();
    }
    if (resumeFrom) {  // a 200: the file changed, or the server sends it whole
        closeSpool();
        resumeFrom.reset();
        restartDigest();
    }
    announce(announced);
    if (announced > 0 && static_cast<std::uint64_t>(announced) > handling.mostBytes) {
        refused = true;
        refusal = "the body is announced larger than its listed " + std::to_string(handling.mostBytes) + " bytes";
        return false;
    }
    if (canSpool() && announced > static_cast<curl_off_t>(SpoolThreshold)) return moveToSpool();
    if (announced > 0 && static_cast<std::uint64_t>(announced) > memoryLimit) {
        overBound = true;
        return false;
    }
    if (announced > 0) {
        const curl_off_t bound = canSpool() ? static_cast<curl_off_t>(SpoolThreshold) : MemoryReserveLimit;
        memory->reserve(static_cast<std::size_t>(std::min<curl_off_t>(announced, bound)));
    }
    return true;
}

void BodySink::announce(curl_off_t length) {
    if (report.counters == nullptr || report.pathAnnounced == nullptr || length < 0) return;
    if ((status != 200 && status != 206) || report.pathAnnounced->exchange(true, std::memory_order_relaxed)) return;
    report.counters->announcedBytes.fetch_add(length, std::memory_order_relaxed);
    report.counters->announcedPaths.fetch_add(1, std::memory_order_relaxed);
}

void BodySink::count(std::size_t length) {
    if (report.counters == nullptr) return;
    report.counters->arrivedBytes.fetch_add(static_cast<std::int64_t>(length), std::memory_order_relaxed);
    attemptBytes += static_cast<std::int64_t>(length);
}

void BodySink::creditWholeSpool() {
    if (report.counters == nullptr) return;
    const auto length = static_cast<std::int64_t>(resumeFrom->offset);
    report.counters->continuedBytes.fetch_add(length, std::memory_order_relaxed);
    if (report.pathAnnounced != nullptr && !report.pathAnnounced->exchange(true, std::memory_order_relaxed)) {
        report.counters->announcedBytes.fetch_add(length, std::memory_order_relaxed);
        report.counters->announcedPaths.fetch_add(1, std::memory_order_relaxed);
    }
}

void BodySink::discardCount() {
    if (report.counters == nullptr) return;
    if (attemptBytes != 0) report.counters->discardedBytes.fetch_add(attemptBytes, std::memory_order_relaxed);
    if (continuedCredit != 0) report.counters->continuedBytes.fetch_sub(continuedCredit, std::memory_order_relaxed);
    attemptBytes = 0;
    continuedCredit = 0;
}

bool BodySink::take(const char* data, std::size_t length) {
    if (!sized) {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (!prepareFor()) return false;
    }
    count(length);
    if (digest != nullptr) digest->update(data, length);
    if (!pass(data, length)) return false;
    if (spool != nullptr) return std::fwrite(data, 1, length, spool) == length || spoolFailed();
    if (length > memoryLimit - memory->size()) {
        overBound = true;
        return false;
    }
    memory->append(data, length);
    return !(canSpool() && memory->size() > SpoolThreshold) || moveToSpool();
}

bool BodySink::finish() {
    if (failed) return false;
    errno = 0;
    if (spool == nullptr) {
        // A body small enough to stay in memory is handed over as it is: its
        // installation writes it to its spool in one call, off the transfer
        // thread. A spool an earlier transfer left (a 200 answered its range
        // request) is of no more use.
        if (canSpool() && noteMayExist) discardSpool();
        noteMayExist = false;
        return true;
    }
    // Written out but kept open for installation, which judges by this handle.
    if (std::fflush(spool) != 0 || std::ferror(spool)) {
        spoolFailed();
        failed = true;
    }
    return !failed;
}

SpooledBody BodySink::takeSpool() {
    SpooledBody body(*spoolPath, std::exchange(spool, nullptr), std::move(spoolBuffer), noteMayExist);
    return body;
}

bool BodySink::closeSpool() {
    if (spool == nullptr) return true;
    const bool closed = std::fclose(spool) == 0;
    spool = nullptr;
    spoolBuffer.reset();
    return closed;
}

void BodySink::keepOrDiscardSpool(bool brokeOff, bool wholeBody) {
    if (brokeOff && !sized) {
        closeSpool();
        return;
    }
    const bool keep = brokeOff && wholeBody && !refused && resumable && !failed && spool != nullptr && closeSpool();
    if (!keep) discardSpool();
}

void BodySink::discardSpool() {
    closeSpool();
    if (!canSpool()) return;
    removeSpoolFile(*spoolPath);
    if (noteMayExist) removeResumeNote(*spoolPath);
}

// The headers of every response, redirects included; only the latest
// response's are kept.
size_t readHeader(char* data, size_t size, size_t count, void* target) {
    auto& sink = *static_cast<BodySink*>(target);
    const size_t length = size * count;
    try {
        const std::string line(data, length);
        if (isStatusLine(line)) {
            sink.entityTag.clear();
            sink.lastModified.clear();
            sink.contentRange.clear();
            return length;
        }
        std::optional<HeaderField> field = parseHeaderField(line);
        if (!field) return length;
        if (field->name == "etag") sink.entityTag = std::move(field->value);
        if (field->name == "last-modified") sink.lastModified = std::move(field->value);
        if (field->name == "content-range") sink.contentRange = std::move(field->value);
    } catch (...) {
        // No memory: the response is simply not continued later.
    }
    return length;
}

size_t appendBody(char* data, size_t size, size_t count, void* target) {
    auto& sink = *static_cast<BodySink*>(target);
    const size_t length = size * count;
    try {
        errno = 0;  // a reason found later belongs to this call's spool write
        if (!sink.failed && sink.take(data, length)) return length;
    } catch (...) {
        // No memory for a buffer: nothing may cross libcurl's C frames.
    }
    sink.failed = true;  // disk full, no spool file: nothing half-kept is installed
    return 0;
}

}  // namespace corvane

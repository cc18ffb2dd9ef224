// The request layer. Every request, manifest or file, is one GET on an easy
// handle of its own with the same settings (applyRequestSettings), driven by a
// transfer thread; the callers set only the URL and, for file requests, the time
// limit and the spool file.
#include "net/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "net/header_field.h"
#include "net/proxy_choice.h"
#include "net/request_settings.h"
#include "net/server_trust.h"
#include "net/transfer_engine.h"
#include "net/transfer_test_hook.h"
#include "platform/platform.h"

namespace corvane {
namespace {

// Manifest bound: a silent server must not hold the run.
constexpr long ManifestStallSeconds = 60;
constexpr long ManifestLimitMs = 600000;
// libcurl's receive buffer. With its default of 16 KiB every 16 KiB costs a
// recv() and a turn of the transfer loop; on a fast link that is most of the
// transfer thread's time. (The write callback still gets at most 16 KiB a call.)
constexpr long ReceiveBufferBytes = 256 * 1024;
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

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const std::string& userAgent() {
    static const std::string agent = std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version;
    return agent;
}

// TLS sessions and name lookups are shared between requests (connections are
// reused through each transfer thread's multi handle), so a run of many small
// files does not pay a handshake per file. Cookies are not shared: they stay
// within the one request that received them.
class ConnectionShare {
public:
    ConnectionShare() : share_(curl_share_init()) {
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    // Lives until the process ends: requests may still run while it exits.
    CURLSH* handle() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<ConnectionShare*>(self)->locks_[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<ConnectionShare*>(self)->locks_[index(data)].unlock();
    }
    static std::size_t index(curl_lock_data data) {
        return static_cast<std::size_t>(data) < LockCount ? static_cast<std::size_t>(data) : 0;
    }
    static constexpr std::size_t LockCount = CURL_LOCK_DATA_LAST;
    CURLSH* share_;
    std::mutex locks_[LockCount];
};

CURLSH* connectionShare() {
    static ConnectionShare* share = new ConnectionShare();  // never destroyed, see handle()
    return share->handle();
}

// Where a body goes while it arrives: memory, and, when the request names a
// spool file, that file once the body is announced or grows beyond the
// threshold (a smaller one is written to it in one call when complete). Also
// feeds the running digest. A spooled body never falls back to memory: when the
// file cannot be made or written, the transfer fails.
//
// A spool left by a transfer that broke off is continued: the request asks for
// the rest under the validator of the response its bytes came from, a 206 whose
// range starts at the spool's end appends to it, a 200 starts it again. The
// spool stays open from its creation or continuation until installation takes
// it: every byte hashed is written through that one handle.
struct BodySink {
    CURL* handle = nullptr;
    std::string* memory = nullptr;
    std::string* spoolPath = nullptr;  // null or empty: memory only; another free name when the first is blocked
    const ExpectedDigest* expected = nullptr;
    std::unique_ptr<BodyDigest> digest;  // null: the body cannot be checked
    std::FILE* spool = nullptr;
    std::unique_ptr<char[]> spoolBuffer;                     // outlives spool: freed after fclose
    bool noteMayExist = false;                               // a resume note was found or written for the spool
    std::size_t memoryLimit = static_cast<std::size_t>(-1);  // the most of a body kept in memory
    bool failed = false;                                     // the body could not be kept; the request fails
    bool overBound = false;                                  // announced or grown beyond memoryLimit
    bool sized = false;                                      // the response's status and length have been looked at
    std::optional<ResumePoint> resumeFrom;                   // asked for: the rest after the spool's bytes
    bool resumed = false;                                    // the server sent that rest (206); it is appended
    bool resumable = false;                                  // the spool's bytes and its note belong together
    long status = 0;                                         // of the response whose body arrives
    // Headers of the latest response (a redirect's are dropped at the next status line).
    std::string entityTag;
    std::string lastModified;
    std::string contentRange;
    curl_off_t announced = -1;
    TransferReport report;
    std::int64_t attemptBytes = 0;     // this attempt's share of report.counters->arrivedBytes
    std::int64_t continuedCredit = 0;  // and of report.counters->continuedBytes
    std::error_code writeError;        // the system's reason when the spool could not be written

    // Keeps the system's reason of the spool call that just failed (a full
    // disk reads "No space left on device" in the run log); false, always.
    bool spoolFailed() {
        if (!writeError && errno != 0) writeError = std::error_code(errno, std::generic_category());
        return false;
    }

    BodySink() = default;
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;
    // A spool still open here (a request that never started) is closed, and
    // stays for the next request.
    ~BodySink() { closeSpool(); }

    bool canSpool() const { return spoolPath != nullptr && !spoolPath->empty(); }

    // The validator a later request would send to continue this body.
    std::string validator() const {
        if (isUsableValidator(entityTag)) return entityTag;
        return isUsableValidator(lastModified) ? lastModified : std::string();
    }

    void openBuffer() {
        spoolBuffer.reset(new char[SpoolBufferBytes]);
        std::setvbuf(spool, spoolBuffer.get(), _IOFBF, SpoolBufferBytes);
    }

    // Notes what a later request needs to continue the spool made afresh for
    // this response; without a validator it cannot be continued.
    void noteForResume() {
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

    // Large body: from here on it goes to the file through a buffer of our own.
    bool moveToSpool() {
        spool = createSpoolFile(*spoolPath);
        if (spool == nullptr) return spoolFailed();
        noteForResume();
        openBuffer();
        if (!memory->empty() && std::fwrite(memory->data(), 1, memory->size(), spool) != memory->size())
            return spoolFailed();
        std::string().swap(*memory);
        return true;
    }

    // Small body, complete: one write straight from memory.
    bool writeSpoolFromMemory() {
        spool = createSpoolFile(*spoolPath);
        if (spool == nullptr) return spoolFailed();
        if (noteMayExist) removeResumeNote(*spoolPath);  // complete: nothing left to continue
        noteMayExist = false;
        std::setvbuf(spool, nullptr, _IONBF, 0);
        const bool written = memory->empty() || std::fwrite(memory->data(), 1, memory->size(), spool) == memory->size();
        if (!written) spoolFailed();
        std::string().swap(*memory);
        return written;
    }

    // Before the request, on the caller's thread: a spool a broken-off
    // transfer left, when it is the updater's own, is opened, its bytes fed to
    // the digest (which covers the whole body) and kept open at its end for the
    // rest. Reading a spool of gigabytes takes a while; no transfer thread
    // waits for it. True when the spool already holds the whole body.
    bool prepareResume() {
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
        }
        // The end must be where the bytes read end.
        if (read != offset || std::fgetc(spool) != EOF || std::fseek(spool, 0, SEEK_END) != 0) {
            dropResume();
            return false;
        }
        return resumeFrom->length && *resumeFrom->length == offset;
    }

    // The spool found is not continued after all: it goes, and the body is
    // fetched from its first byte.
    void dropResume() {
        discardSpool();
        noteMayExist = false;
        resumeFrom.reset();
        restartDigest();
    }

    void restartDigest() {
        if (digest != nullptr) digest = std::make_unique<BodyDigest>(*expected);
    }

    // A 206 for the rest: appended to the spool opened and read before the
    // request. The range must start exactly where the spool ends.
    bool continueSpool() {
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

    // Once the headers are in: a 206 continues the spool; a body announced
    // beyond the threshold is spooled from its first byte; one that stays in
    // memory gets its whole buffer at once rather than growing by copies, up to
    // a bound, since the announced length is only the server's word.
    bool prepareFor() {
        sized = true;
        if (resumeFrom && status == 206) {
            // The whole body's length is the bytes already there and the rest.
            if (announced >= 0) announce(static_cast<curl_off_t>(resumeFrom->offset) + announced);
            return continueSpool();
        }
        if (resumeFrom) {  // a 200: the file changed, or the server sends it whole
            closeSpool();
            resumeFrom.reset();
            restartDigest();
        }
        announce(announced);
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

    // The length of a body that is the file (not an error page), counted once
    // per path whichever attempt gets it.
    void announce(curl_off_t length) {
        if (report.counters == nullptr || report.pathAnnounced == nullptr || length < 0) return;
        if ((status != 200 && status != 206) || report.pathAnnounced->exchange(true, std::memory_order_relaxed)) return;
        report.counters->announcedBytes.fetch_add(length, std::memory_order_relaxed);
        report.counters->announcedPaths.fetch_add(1, std::memory_order_relaxed);
    }

    void count(std::size_t length) {
        if (report.counters == nullptr) return;
        report.counters->arrivedBytes.fetch_add(static_cast<std::int64_t>(length), std::memory_order_relaxed);
        attemptBytes += static_cast<std::int64_t>(length);
    }

    // A spool found whole: its bytes count as received, and its length as the
    // path's announced one.
    void creditWholeSpool() {
        if (report.counters == nullptr) return;
        const auto length = static_cast<std::int64_t>(resumeFrom->offset);
        report.counters->continuedBytes.fetch_add(length, std::memory_order_relaxed);
        if (report.pathAnnounced != nullptr && !report.pathAnnounced->exchange(true, std::memory_order_relaxed)) {
            report.counters->announcedBytes.fetch_add(length, std::memory_order_relaxed);
            report.counters->announcedPaths.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // The attempt failed: its bytes are thrown away with its body.
    void discardCount() {
        if (report.counters == nullptr) return;
        if (attemptBytes != 0) report.counters->discardedBytes.fetch_add(attemptBytes, std::memory_order_relaxed);
        if (continuedCredit != 0) report.counters->continuedBytes.fetch_sub(continuedCredit, std::memory_order_relaxed);
        attemptBytes = 0;
        continuedCredit = 0;
    }

    // Libcurl's write callback minus its calling convention; false fails the
    // transfer.
    bool take(const char* data, std::size_t length) {
        if (!sized) {
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (!prepareFor()) return false;
        }
        count(length);
        if (digest != nullptr) digest->update(data, length);
        if (spool != nullptr) return std::fwrite(data, 1, length, spool) == length || spoolFailed();
        if (length > memoryLimit - memory->size()) {
            overBound = true;
            return false;
        }
        memory->append(data, length);
        return !(canSpool() && memory->size() > SpoolThreshold) || moveToSpool();
    }

    // Puts the complete body in its spool file (when the request names one),
    // written out but kept open for installation; false when anything written
    // to it failed.
    bool finish() {
        if (failed) return false;
        errno = 0;
        if (canSpool() && spool == nullptr && !writeSpoolFromMemory()) failed = true;
        if (spool == nullptr) return !failed;
        // Written out but kept open for installation, which judges by this handle.
        if (std::fflush(spool) != 0 || std::ferror(spool)) {
            spoolFailed();
            failed = true;
        }
        return !failed;
    }

    // The complete spool, handed to the body with its handle.
    SpooledBody takeSpool() {
        SpooledBody body(*spoolPath, std::exchange(spool, nullptr), std::move(spoolBuffer), noteMayExist);
        return body;
    }

    bool closeSpool() {
        if (spool == nullptr) return true;
        const bool closed = std::fclose(spool) == 0;
        spool = nullptr;
        spoolBuffer.reset();
        return closed;
    }

    // After a failed request. A transfer that broke off before a byte of its
    // body leaves a leftover spool as it found it; one that broke off in a
    // body it was spooling leaves what arrived for the next request, when that
    // can be continued (written whole so far, under a note). Otherwise the
    // spool and its note go.
    void keepOrDiscardSpool(bool brokeOff, bool wholeBody) {
        if (brokeOff && !sized) {
            closeSpool();
            return;
        }
        const bool keep = brokeOff && wholeBody && resumable && !failed && spool != nullptr && closeSpool();
        if (!keep) discardSpool();
    }

    void discardSpool() {
        closeSpool();
        if (!canSpool()) return;
        removeSpoolFile(*spoolPath);
        if (noteMayExist) removeResumeNote(*spoolPath);
    }
};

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

// Runs at least once a second during a transfer; a non-zero answer aborts it.
int checkCancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

bool startsOverHttps(const std::string& url) {
    static const char scheme[] = "https:";
    if (url.size() < sizeof scheme - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof scheme; ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
}

}  // namespace

void applyBaseRequestSettings(CURL* curl, const std::string& url) {
    initialiseCurlOnce();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);  // clears custom method, POST and NOBODY
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 50L);
    // Only http and https, on the first hop and on every redirect: a Location
    // pointing at file: or another scheme fails the request. A request that
    // starts over https stays on https: a redirect to plain http would carry
    // the manifest and its digests unprotected.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, startsOverHttps(url) ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // cookie engine on, per request
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    chooseProxy(curl, url);  // direct unless the build opts in to the system's proxy
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SHARE, connectionShare());
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, ReceiveBufferBytes);
    // HTTP/2 is offered through ALPN on https, HTTP/1.1 kept for a server that
    // declines; plain http stays HTTP/1.1. Over https a request that finds its
    // thread's connection to the host still being made waits for it rather
    // than opening another: once the server is known to multiplex, every
    // request of the thread shares that one connection.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (startsOverHttps(url)) curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    requireTrustedServer(curl);
    trustTestAuthorityForTest(curl);
}

namespace {

void applyRequestSettings(CURL* curl, const std::string& url, BodySink& body, std::atomic<bool>& cancelled) {
    applyBaseRequestSettings(curl, url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &body);
    // Progress is not reported anywhere; the callback only serves cancellation.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
}

// Stores a request's outcome, wakes its waiters, then runs the notifier; the
// handle's drop waits for the notifier too.
template <typename T>
void complete(detail::RequestState<T>& state, std::optional<T> value, std::exception_ptr error,
              const CompletionNotifier& notify) {
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.value = std::move(value);
        state.error = error;
        state.finished = true;
    }
    state.finishedSignal.notify_all();
    if (notify) {
        try {
            notify();
        } catch (...) {
            // Waking the scheduler failed (no memory): its next wake-up or the
            // ticker still finds the result.
        }
    }
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.ended = true;
    }
    state.finishedSignal.notify_all();
}

// One GET on a transfer thread. Built on the caller's thread, then owned by
// the transfer; the sink's pointers stay valid because the request never moves.
template <typename T>
struct Request {
    using Finish = T (*)(Request&, CURL*, CURLcode);

    std::shared_ptr<detail::RequestState<T>> state;
    CompletionNotifier notify;
    std::string url;
    std::int64_t timeoutMs = -1;  // < 0: the manifest's bounds instead of a limit
    std::string spoolPath;
    ExpectedDigest expected;
    Response response;
    BodySink sink;
    Finish finish = nullptr;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers{nullptr, curl_slist_free_all};
    std::string range;
    CacheUse cache = CacheUse::usual;

    CURL* open() {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return nullptr;
        sink.handle = curl;
        sink.memory = &response.body;
        applyRequestSettings(curl, url, sink, state->cancelled);
        if (sink.resumeFrom) askForTheRest(curl);
        if (cache == CacheUse::pastCaches) askPastCaches(curl);
        if (timeoutMs >= 0) {
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
        } else {
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, ManifestStallSeconds);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ManifestLimitMs);
        }
        return curl;
    }

    // A spool a broken-off transfer left is continued: only the bytes after it
    // are asked for, and only if the file is still the one they came from
    // (If-Range: else the server sends it whole, with a 200).
    void askForTheRest(CURL* curl) {
        range = std::to_string(sink.resumeFrom->offset) + "-";
        curl_slist* list = curl_slist_append(nullptr, ("If-Range: " + sink.resumeFrom->validator).c_str());
        if (list == nullptr) {
            sink.dropResume();
            return;
        }
        headers.reset(list);
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    }

    // Both forms: Pragma for HTTP/1.0 caches and proxies that know no other.
    // Without memory for them the request goes out as usual.
    void askPastCaches(CURL* curl) {
        for (const char* header : {"Cache-Control: no-cache", "Pragma: no-cache"}) {
            curl_slist* list = curl_slist_append(headers.get(), header);
            if (list == nullptr) return;
            if (!headers) headers.reset(list);
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    }

    void end(CURL* curl, CURLcode code) {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
            value.emplace(finish(*this, curl, code));
        } catch (...) {
            error = std::current_exception();
        }
        complete(*state, std::move(value), error, notify);
    }
};

// The response as libcurl left it: the last status, and the error, if any.
void readOutcome(Response& response, CURL* curl, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.statusCode = static_cast<std::int32_t>(status);
    if (code != CURLE_OK) {
        response.transferFailed = true;
        response.error = curl_easy_strerror(code);
    }
}

Response finishManifest(Request<Response>& request, CURL* curl, CURLcode code) {
    readOutcome(request.response, curl, code);
    if (request.sink.overBound) {
        request.response.bodyTooLarge = true;
        request.response.error = "the body is larger than " + std::to_string(request.sink.memoryLimit) + " bytes";
    }
    // A cut document must not be parsed: a failed transfer yields no body.
    if (request.response.transferFailed) request.response.body.clear();
    return std::move(request.response);
}

BodyResult finishFile(Request<BodyResult>& request, CURL* curl, CURLcode code) {
    Response& response = request.response;
    BodySink& sink = request.sink;
    readOutcome(response, curl, code);
    // A body that is cut, refused, or not the one the manifest names is never
    // kept, and its spool file goes at once.
    TransferOutcome outcome;
    outcome.statusCode = response.statusCode;
    curl_off_t received = 0;
    if (curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && received > 0)
        outcome.bytesReceived = static_cast<std::uint64_t>(received);
    long version = CURL_HTTP_VERSION_NONE;
    if (response.statusCode != 0 && curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version) == CURLE_OK)
        outcome.protocol = version >= CURL_HTTP_VERSION_2_0 ? Protocol::multiplexed : Protocol::oneAtATime;
    const bool matches = sink.digest == nullptr || sink.digest->finishAndMatch();
    const bool whole = response.statusCode == 200 || (response.statusCode == 206 && sink.resumed);
    const bool usable = whole && !response.transferFailed && matches;
    if (!usable || !sink.finish()) {
        // What arrived of a body that broke off stays for the next request;
        // a refused or wrong body goes at once. Either way this attempt's bytes
        // leave the received count: a continued body counts the bytes it
        // finds in its spool again when it continues.
        sink.keepOrDiscardSpool(response.transferFailed, whole);
        sink.discardCount();
        if (sink.writeError) {
            // A spool write that failed also fails the transfer; the system's
            // reason (a full disk) is what support needs to read.
            outcome.error = "the body could not be written: " + sink.writeError.message();
        } else if (response.transferFailed) {
            outcome.error = response.error;
        } else if (whole) {
            outcome.error = matches ? "the body could not be written" : "the body does not match its digest";
            outcome.digestMismatch = !matches;
        }
        BodyResult failed(BodyFailed);
        failed.setOutcome(std::move(outcome));
        return failed;
    }
    // An empty body never reached the write callback.
    if (!sink.sized) {
        curl_off_t announced = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        sink.status = response.statusCode;
        sink.announce(announced);
    }
    std::string checkedMd5 = sink.digest ? sink.digest->md5() : std::string();
    BodyResult result =
        sink.canSpool() ? BodyResult(sink.takeSpool(), std::move(checkedMd5))
                        : BodyResult(std::make_unique<std::string>(std::move(response.body)), std::move(checkedMd5));
    result.setOutcome(std::move(outcome));
    return result;
}

// Hands the request to a transfer thread.
// The handle is made only once the transfer has been handed over: when that
// throws (no thread could be started), no handle is left to wait for an end
// that never comes, and the failure reaches the caller at once.
template <typename T>
RequestFuture<T> startRequest(std::unique_ptr<Request<T>> request) {
    std::shared_ptr<detail::RequestState<T>> state = request->state;
    initialiseCurlOnce();  // before any other libcurl call, on any thread
    std::shared_ptr<Request<T>> owned(std::move(request));
    runTransfer(Transfer{[owned] { return owned->open(); },
                         [owned](CURL* handle, CURLcode code) { owned->end(handle, code); }});
    return RequestFuture<T>(std::move(state));
}

}  // namespace

ResponseFuture startManifestRequest(std::string url, CompletionNotifier notify, std::size_t maxBodyBytes,
                                    CacheUse cache) {
    auto request = std::make_unique<Request<Response>>();
    request->sink.memoryLimit = maxBodyBytes;
    request->state = std::make_shared<detail::RequestState<Response>>();
    request->notify = std::move(notify);
    request->url = std::move(url);
    request->cache = cache;
    request->finish = finishManifest;
    return startRequest(std::move(request));
}

BodyFuture startFileRequest(std::string url, std::int64_t timeoutMs, CompletionNotifier notify, std::string spoolPath,
                            ExpectedDigest expected, TransferReport report, CacheUse cache, LeftoverSpool leftover) {
    auto request = std::make_unique<Request<BodyResult>>();
    request->state = std::make_shared<detail::RequestState<BodyResult>>();
    request->notify = std::move(notify);
    if (timeoutMs < std::numeric_limits<std::int32_t>::min() || timeoutMs > std::numeric_limits<std::int32_t>::max()) {
        BodyFuture future(request->state);
        complete<BodyResult>(
            *request->state, std::nullopt,
            std::make_exception_ptr(std::out_of_range("request time limit out of range: " + std::to_string(timeoutMs))),
            request->notify);
        return future;
    }
    request->url = std::move(url);
    request->spoolPath = std::move(spoolPath);
    request->sink.spoolPath = &request->spoolPath;
    request->expected = std::move(expected);
    request->sink.expected = &request->expected;
    if (request->expected.checkable()) request->sink.digest = std::make_unique<BodyDigest>(request->expected);
    request->sink.report = report;
    request->cache = cache;
    request->timeoutMs = timeoutMs < 0 ? 0 : timeoutMs;
    request->finish = finishFile;
    if (!request->spoolPath.empty() && leftover == LeftoverSpool::mayBe && request->sink.prepareResume()) {
        // The spool already holds the whole body: checked here, installed
        // without a request when it matches, else dropped and fetched whole.
        BodySink& sink = request->sink;
        if (sink.digest == nullptr || sink.digest->finishAndMatch()) {
            BodyFuture future(request->state);
            sink.creditWholeSpool();
            BodyResult result(sink.takeSpool(), sink.digest ? sink.digest->md5() : std::string());
            complete<BodyResult>(*request->state, std::move(result), nullptr, request->notify);
            return future;
        }
        sink.dropResume();
    }
    return startRequest(std::move(request));
}

BodyResult toBodyResult(Response&& response) {
    if (response.statusCode != 200 || response.transferFailed) return BodyFailed;
    return BodyResult(std::make_unique<std::string>(std::move(response.body)));
}

void wakeTransferThreads() { wakeTransferEngines(); }

}  // namespace corvane

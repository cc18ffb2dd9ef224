// The request layer. Every request, manifest or file, is one GET on an easy
// handle of its own with the same settings (applyRequestSettings), driven by a
// transfer thread; the callers set only the URL and, for file requests, the time
// limit and the spool file.
#include "net/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "net/server_trust.h"
#include "net/transfer_engine.h"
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
struct BodySink {
    CURL* handle = nullptr;
    std::string* memory = nullptr;
    const std::string* spoolPath = nullptr;  // null or empty: memory only
    BodyDigest* digest = nullptr;
    std::FILE* spool = nullptr;
    std::unique_ptr<char[]> spoolBuffer;  // outlives spool: freed after fclose
    bool failed = false;                  // the body could not be kept; the request fails
    bool sized = false;                   // the announced length has been looked at
    TransferReport report;
    std::int64_t attemptBytes = 0;  // this attempt's share of report.counters->arrivedBytes

    bool canSpool() const { return spoolPath != nullptr && !spoolPath->empty(); }

    // Large body: from here on it goes to the file through a buffer of our own.
    bool moveToSpool() {
        spool = createSpoolFile(*spoolPath);
        if (spool == nullptr) return false;
        spoolBuffer.reset(new char[SpoolBufferBytes]);
        std::setvbuf(spool, spoolBuffer.get(), _IOFBF, SpoolBufferBytes);
        if (!memory->empty() && std::fwrite(memory->data(), 1, memory->size(), spool) != memory->size()) return false;
        std::string().swap(*memory);
        return true;
    }

    // Small body, complete: one write straight from memory.
    bool writeSpoolFromMemory() {
        spool = createSpoolFile(*spoolPath);
        if (spool == nullptr) return false;
        std::setvbuf(spool, nullptr, _IONBF, 0);
        const bool written = memory->empty() || std::fwrite(memory->data(), 1, memory->size(), spool) == memory->size();
        std::string().swap(*memory);
        return written;
    }

    // Once the headers are in: a body announced beyond the threshold is spooled
    // from its first byte; one that stays in memory gets its whole buffer at
    // once rather than growing by copies, up to a bound, since the announced
    // length is only the server's word.
    bool prepareFor(curl_off_t announced) {
        sized = true;
        announce(announced);
        if (canSpool() && announced > static_cast<curl_off_t>(SpoolThreshold)) return moveToSpool();
        if (announced > 0) {
            const curl_off_t bound = canSpool() ? static_cast<curl_off_t>(SpoolThreshold) : MemoryReserveLimit;
            memory->reserve(static_cast<std::size_t>(std::min<curl_off_t>(announced, bound)));
        }
        return true;
    }

    // The length of a body that is the file (not an error page), counted once
    // per path whichever attempt gets it.
    void announce(curl_off_t announced) {
        if (report.counters == nullptr || report.pathAnnounced == nullptr || announced < 0) return;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200 || report.pathAnnounced->exchange(true, std::memory_order_relaxed)) return;
        report.counters->announcedBytes.fetch_add(announced, std::memory_order_relaxed);
        report.counters->announcedPaths.fetch_add(1, std::memory_order_relaxed);
    }

    void count(std::size_t length) {
        if (report.counters == nullptr) return;
        report.counters->arrivedBytes.fetch_add(static_cast<std::int64_t>(length), std::memory_order_relaxed);
        attemptBytes += static_cast<std::int64_t>(length);
    }

    // The attempt failed: its bytes are thrown away with its body.
    void discardCount() {
        if (report.counters == nullptr || attemptBytes == 0) return;
        report.counters->discardedBytes.fetch_add(attemptBytes, std::memory_order_relaxed);
        attemptBytes = 0;
    }

    // Libcurl's write callback minus its calling convention; false fails the
    // transfer.
    bool take(const char* data, std::size_t length) {
        if (!sized) {
            curl_off_t announced = -1;
            curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (!prepareFor(announced)) return false;
        }
        count(length);
        if (digest != nullptr) digest->update(data, length);
        if (spool != nullptr) return std::fwrite(data, 1, length, spool) == length;
        memory->append(data, length);
        return !(canSpool() && memory->size() > SpoolThreshold) || moveToSpool();
    }

    // Puts the complete body in its spool file (when the request names one) and
    // closes it; false when anything written to it failed.
    bool finish() {
        if (failed) return false;
        if (canSpool() && spool == nullptr && !writeSpoolFromMemory()) failed = true;
        if (spool == nullptr) return !failed;
        const bool closed = std::fclose(spool) == 0;
        spool = nullptr;
        spoolBuffer.reset();
        if (!closed) failed = true;
        return !failed;
    }

    void discardSpool() {
        if (spool != nullptr) {
            std::fclose(spool);
            spool = nullptr;
            spoolBuffer.reset();
        }
        if (canSpool()) {
            std::error_code ignored;
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(*spoolPath, ignored)))
                std::filesystem::remove(*spoolPath, ignored);
        }
    }
};

size_t appendBody(char* data, size_t size, size_t count, void* target) {
    auto& sink = *static_cast<BodySink*>(target);
    const size_t length = size * count;
    try {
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

void applyRequestSettings(CURL* curl, const std::string& url, BodySink& body, std::atomic<bool>& cancelled) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);  // clears custom method, POST and NOBODY
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 50L);
    // Only http and https, on the first hop and on every redirect: a Location
    // pointing at file: or another scheme fails the request.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // cookie engine on, per request
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // ignore proxies named in the environment
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SHARE, connectionShare());
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, ReceiveBufferBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Progress is not reported anywhere; the callback only serves cancellation.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
    requireTrustedServer(curl);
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
    std::unique_ptr<BodyDigest> digest;  // made on the transfer thread
    Response response;
    BodySink sink;
    Finish finish = nullptr;

    CURL* open() {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return nullptr;
        sink.handle = curl;
        sink.memory = &response.body;
        if (expected.checkable()) {
            digest = std::make_unique<BodyDigest>(expected);
            sink.digest = digest.get();
        }
        applyRequestSettings(curl, url, sink, state->cancelled);
        if (timeoutMs >= 0) {
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
        } else {
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, ManifestStallSeconds);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ManifestLimitMs);
        }
        return curl;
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
    const bool matches = request.digest == nullptr || request.digest->finishAndMatch();
    if (response.statusCode != 200 || response.transferFailed || !matches || !sink.finish()) {
        sink.discardSpool();
        sink.discardCount();
        return BodyResult(BodyFailed);
    }
    // An empty body never reached the write callback.
    if (!sink.sized) {
        curl_off_t announced = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        sink.announce(announced);
    }
    std::string checkedMd5 = request.digest ? request.digest->md5() : std::string();
    if (sink.canSpool()) return BodyResult(SpooledBody(request.spoolPath), std::move(checkedMd5));
    return BodyResult(std::make_unique<std::string>(std::move(response.body)), std::move(checkedMd5));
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

ResponseFuture startManifestRequest(std::string url, CompletionNotifier notify) {
    auto request = std::make_unique<Request<Response>>();
    request->state = std::make_shared<detail::RequestState<Response>>();
    request->notify = std::move(notify);
    request->url = std::move(url);
    request->finish = finishManifest;
    return startRequest(std::move(request));
}

BodyFuture startFileRequest(std::string url, std::int64_t timeoutMs, CompletionNotifier notify, std::string spoolPath,
                            ExpectedDigest expected, TransferReport report) {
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
    request->sink.report = report;
    request->timeoutMs = timeoutMs < 0 ? 0 : timeoutMs;
    request->finish = finishFile;
    return startRequest(std::move(request));
}

BodyResult toBodyResult(Response&& response) {
    if (response.statusCode != 200 || response.transferFailed) return BodyFailed;
    return BodyResult(std::make_unique<std::string>(std::move(response.body)));
}

}  // namespace corvane

// The request layer over libcurl's easy interface. Every request, manifest or
// file, is one GET with the same settings (applyRequestSettings); the callers set
// only the URL and, for file requests, the time limit.
#include "net/http_request.h"

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "platform/platform.h"

namespace corvane {
namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Manifest bound: a silent server must not hold the run.
constexpr long ManifestStallSeconds = 60;
constexpr long ManifestLimitMs = 600000;

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const std::string& userAgent() {
    static const std::string agent = std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version;
    return agent;
}

// Connections, TLS sessions and name lookups are shared between requests, so a
// run of many small files does not pay a handshake per file. Cookies are not
// shared: they stay within the one request that received them.
class ConnectionShare {
public:
    ConnectionShare() : share_(curl_share_init()) {
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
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

// Where a body goes while it arrives: memory, then, past the threshold, the
// spool file when the request has one.
struct BodySink {
    std::string* memory = nullptr;
    const std::string* spoolPath = nullptr;
    std::FILE* spool = nullptr;
    bool spoolFailed = false;

    bool moveToSpool() {
        std::error_code ignored;
        std::filesystem::remove(*spoolPath, ignored);  // a leftover; never follows a link
        spool = platform::createNewFile(*spoolPath);
        if (spool == nullptr) return false;
        std::setvbuf(spool, nullptr, _IOFBF, 1u << 20);
        if (!memory->empty() && std::fwrite(memory->data(), 1, memory->size(), spool) != memory->size()) return false;
        std::string().swap(*memory);
        return true;
    }

    // Closes the spool file; false when anything written to it failed.
    bool finish() {
        if (spool == nullptr) return !spoolFailed;
        const bool closed = std::fclose(spool) == 0;
        spool = nullptr;
        return closed && !spoolFailed;
    }

    void discardSpool() {
        finish();
        if (spoolPath != nullptr && !spoolPath->empty()) {
            std::error_code ignored;
            std::filesystem::remove(*spoolPath, ignored);
        }
    }
};

size_t appendBody(char* data, size_t size, size_t count, void* target) {
    auto& sink = *static_cast<BodySink*>(target);
    const size_t length = size * count;
    if (sink.spool != nullptr) {
        if (std::fwrite(data, 1, length, sink.spool) == length) return length;
        sink.spoolFailed = true;  // disk full: the transfer fails, nothing half-written is installed
        return 0;
    }
    sink.memory->append(data, length);
    if (sink.spoolPath != nullptr && !sink.spoolPath->empty() && sink.memory->size() > SpoolThreshold &&
        !sink.moveToSpool()) {
        // No spool file could be made or filled: keep the body in memory.
        if (sink.spool != nullptr) {
            std::fclose(sink.spool);
            sink.spool = nullptr;
            std::error_code ignored;
            std::filesystem::remove(*sink.spoolPath, ignored);
        }
        sink.spoolPath = nullptr;
    }
    return length;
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
    // Room in the shared cache for every connection of the twelve in flight;
    // libcurl's default of five would close most of them after each file.
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 32L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Progress is not reported anywhere; the callback only serves cancellation.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
}

// One GET. timeoutMs < 0: no overall limit beyond the manifest bound. sink may
// name a spool file; the response's body then holds what stayed in memory.
Response performGet(const std::string& url, std::int64_t timeoutMs, std::atomic<bool>& cancelled,
                    BodySink& sink) {
    initialiseCurlOnce();
    CurlEasy curl(curl_easy_init());
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    Response response;
    sink.memory = &response.body;
    applyRequestSettings(curl.get(), url, sink, cancelled);
    if (timeoutMs >= 0) {
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    } else {
        curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, ManifestStallSeconds);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, ManifestLimitMs);
    }
    CURLcode code = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    response.statusCode = static_cast<std::int32_t>(status);
    if (code != CURLE_OK) {
        response.transferFailed = true;
        response.error = curl_easy_strerror(code);
    }
    return response;
}

template <typename T, typename Work>
RequestFuture<T> startRequest(Work work, CompletionNotifier notify) {
    auto state = std::make_shared<detail::RequestState<T>>();
    std::thread worker([state, work = std::move(work), notify = std::move(notify)]() mutable {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value.emplace(work(state->cancelled));
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->value = std::move(value);
            state->error = error;
            state->finished = true;
        }
        state->finishedSignal.notify_all();
        if (notify) notify();
    });
    return RequestFuture<T>(std::move(state), std::move(worker));
}

}  // namespace

ResponseFuture startManifestRequest(std::string url, CompletionNotifier notify) {
    return startRequest<Response>(
        [url = std::move(url)](std::atomic<bool>& cancelled) {
            BodySink sink;
            Response response = performGet(url, -1, cancelled, sink);
            // A cut document must not be parsed: a failed transfer yields no body.
            if (response.transferFailed) response.body.clear();
            return response;
        },
        std::move(notify));
}

BodyFuture startFileRequest(std::string url, std::int64_t timeoutMs, CompletionNotifier notify, std::string spoolPath) {
    return startRequest<BodyResult>(
        [url = std::move(url), timeoutMs, spoolPath = std::move(spoolPath)](std::atomic<bool>& cancelled) {
            if (timeoutMs < std::numeric_limits<std::int32_t>::min() ||
                timeoutMs > std::numeric_limits<std::int32_t>::max()) {
                throw std::out_of_range("request time limit out of range: " + std::to_string(timeoutMs));
            }
            BodySink sink;
            sink.spoolPath = &spoolPath;
            Response response;
            try {
                response = performGet(url, timeoutMs < 0 ? 0 : timeoutMs, cancelled, sink);
            } catch (...) {
                sink.discardSpool();
                throw;
            }
            const bool spooled = sink.spool != nullptr;
            if (!sink.finish()) response.transferFailed = true;
            if (!spooled) return toBodyResult(std::move(response));
            if (response.statusCode != 200 || response.transferFailed) {
                sink.discardSpool();
                return BodyResult(BodyFailed);
            }
            return BodyResult(SpooledBody(spoolPath));
        },
        std::move(notify));
}

SpooledBody& SpooledBody::operator=(SpooledBody&& other) noexcept {
    if (this != &other) {
        SpooledBody dropped(std::move(*this));
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

SpooledBody::~SpooledBody() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

BodyResult toBodyResult(Response&& response) {
    if (response.statusCode != 200 || response.transferFailed) return BodyFailed;
    return BodyResult(std::make_unique<std::string>(std::move(response.body)));
}

}  // namespace corvane

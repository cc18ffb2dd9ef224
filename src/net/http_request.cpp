// The request layer over libcurl's easy interface. Every request, manifest or
// file, is one GET with the same settings (applyRequestSettings); the callers set
// only the URL and, for file requests, the time limit.
#include "net/http_request.h"

#include <curl/curl.h>

#include <limits>
#include <stdexcept>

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

size_t appendBody(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Runs at least once a second during a transfer; a non-zero answer aborts it.
int checkCancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

void applyRequestSettings(CURL* curl, const std::string& url, std::string& body, std::atomic<bool>& cancelled) {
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
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Progress is not reported anywhere; the callback only serves cancellation.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled);
}

// One GET. timeoutMs < 0: no overall limit beyond the manifest bound.
Response performGet(const std::string& url, std::int64_t timeoutMs, std::atomic<bool>& cancelled) {
    initialiseCurlOnce();
    CurlEasy curl(curl_easy_init());
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    Response response;
    applyRequestSettings(curl.get(), url, response.body, cancelled);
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
            Response response = performGet(url, -1, cancelled);
            // A cut document must not be parsed: a failed transfer yields no body.
            if (response.transferFailed) response.body.clear();
            return response;
        },
        std::move(notify));
}

BodyFuture startFileRequest(std::string url, std::int64_t timeoutMs, CompletionNotifier notify) {
    return startRequest<BodyResult>(
        [url = std::move(url), timeoutMs](std::atomic<bool>& cancelled) {
            if (timeoutMs < std::numeric_limits<std::int32_t>::min() ||
                timeoutMs > std::numeric_limits<std::int32_t>::max()) {
                throw std::out_of_range("request time limit out of range: " + std::to_string(timeoutMs));
            }
            return toBodyResult(performGet(url, timeoutMs < 0 ? 0 : timeoutMs, cancelled));
        },
        std::move(notify));
}

BodyResult toBodyResult(Response&& response) {
    if (response.statusCode != 200 || response.transferFailed) return BodyFailed;
    return BodyResult(std::make_unique<std::string>(std::move(response.body)));
}

}  // namespace corvane

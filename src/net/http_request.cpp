// The request layer. Every request, manifest or file, is one GET on an easy
// handle of its own with the same settings (applyRequestSettings), driven by a
// transfer thread; the callers set only the URL and, for file requests, the time
// limit and the spool file.
#include "net/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "net/body_sink.h"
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
        detail::completeRequest(*state, std::move(value), error, notify);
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
        if (sink.refused) {
            // Not the copy the manifest names, whatever its digest would
            // have said: refused as it arrived.
            outcome.error = sink.refusal;
            outcome.digestMismatch = true;
        } else if (sink.writeError) {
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
    BodyResult result = sink.spool != nullptr ? BodyResult(sink.takeSpool(), std::move(checkedMd5))
                                              : BodyResult(std::make_unique<std::string>(std::move(response.body)),
                                                           std::move(checkedMd5));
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
                            ExpectedDigest expected, TransferReport report, CacheUse cache, LeftoverSpool leftover,
                            BodyHandling handling) {
    auto request = std::make_unique<Request<BodyResult>>();
    request->state = std::make_shared<detail::RequestState<BodyResult>>();
    request->notify = std::move(notify);
    if (timeoutMs < std::numeric_limits<std::int32_t>::min() || timeoutMs > std::numeric_limits<std::int32_t>::max()) {
        BodyFuture future(request->state);
        detail::completeRequest(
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
    request->sink.handling = std::move(handling);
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
            detail::completeRequest(*request->state, std::move(result), nullptr, request->notify);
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

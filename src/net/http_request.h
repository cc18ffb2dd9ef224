// HTTP GET requests: the manifest request, the file requests, and the one-shot
// handles the run holds on them. Every request starts at once on the transfer
// thread (net/transfer_engine.h) and goes out with the same settings (see
// http_request.cpp); requests share connections, TLS sessions and name lookups,
// never cookies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "files/spool_file.h"
#include "net/body_check.h"
#include "net/body_stage.h"
#include "net/transfer_counters.h"

namespace corvane {

// One finished GET. transferFailed is set when libcurl reported an error, even
// if a status line (and part of a body) had arrived.
struct Response {
    std::int32_t statusCode = 0;  // last response's status; 0 when none arrived
    std::string body;
    bool transferFailed = false;
    std::string error;          // libcurl's message when transferFailed
    bool bodyTooLarge = false;  // failed: the body was announced or grew beyond the request's bound
};

// How the response that ended a transfer came: over a connection that carries
// many requests at once (HTTP/2 and later), or one at a time (HTTP/1.x).
enum class Protocol {
    unknown,  // no response arrived
    oneAtATime,
    multiplexed,
};

// What a file request's transfer came to, body or not: the run log tells
// support why a file was given up and how many bytes crossed the network.
struct TransferOutcome {
    std::int32_t statusCode = 0;  // last response's status; 0 when none arrived
    std::string error;            // why a failed attempt failed beyond its status; empty otherwise
    std::uint64_t bytesReceived = 0;
    bool digestMismatch = false;  // a whole body arrived that is not the one the manifest names
    Protocol protocol = Protocol::unknown;
    // A body patched from an old copy of the file: the bytes taken from it
    // and the requests made (the chunk index's included); zero otherwise.
    bool patched = false;
    std::uint64_t reusedBytes = 0;
    std::uint32_t requests = 0;
};

// How a request meets the caches (CDN edges, proxies) between the updater and
// the server.
enum class CacheUse {
    usual,       // nothing asked: a cache may answer with what it holds
    pastCaches,  // Cache-Control: no-cache and Pragma: no-cache: a cache must ask the server
};

// The result of a file request: an owned, complete body (spooled to a file when
// the request named one, else in memory), or BodyFailed.
struct BodyFailedTag {};
inline constexpr BodyFailedTag BodyFailed{};

class BodyResult {
public:
    BodyResult() = default;  // like BodyFailed
    BodyResult(BodyFailedTag) {}
    explicit BodyResult(std::unique_ptr<std::string> body, std::string checkedMd5 = {})
        : body_(std::move(body)), checkedMd5_(std::move(checkedMd5)) {}
    explicit BodyResult(SpooledBody spooled, std::string checkedMd5 = {})
        : spooled_(std::make_unique<SpooledBody>(std::move(spooled))), checkedMd5_(std::move(checkedMd5)) {}
    bool hasBody() const { return body_ != nullptr || spooled_ != nullptr; }
    bool isSpooled() const { return spooled_ != nullptr; }
    // The body's MD5 (lower-case hex) when it was checked against the manifest
    // on arrival; empty when the manifest's digest could not be checked.
    const std::string& checkedMd5() const { return checkedMd5_; }
    // Hands an in-memory body over; the result then holds none.
    std::unique_ptr<std::string> releaseBody() { return std::move(body_); }
    // Hands a spooled body over; the result then holds none.
    std::unique_ptr<SpooledBody> releaseSpool() { return std::move(spooled_); }
    // Set by the request layer for both kinds of result; all zero otherwise.
    const TransferOutcome& outcome() const { return outcome_; }
    void setOutcome(TransferOutcome outcome) { outcome_ = std::move(outcome); }

private:
    std::unique_ptr<std::string> body_;
    std::unique_ptr<SpooledBody> spooled_;
    std::string checkedMd5_;
    TransferOutcome outcome_;
};

// A body spooled to a file is held in memory until it grows beyond this (or is
// announced larger), then goes to the file: memory stays bounded whatever the
// file sizes, and a small body is written with a single call once complete.
// Either way the file is written by the transfer thread, never the scheduler's.
inline constexpr std::size_t SpoolThreshold = 128u * 1024u;

// Called on the request's transfer thread once its result is stored (after the handle
// reports ready). Must be quick and thread-safe; used to wake the scheduler.
using CompletionNotifier = std::function<void()>;

// Wakes every transfer thread that sleeps, so that a cancelled transfer sees its
// flag now rather than after the thread's idle wait. Any thread.
void wakeTransferThreads();

namespace detail {
template <typename T>
struct RequestState {
    std::mutex lock;
    std::condition_variable finishedSignal;
    bool finished = false;  // the value or error is stored
    bool ended = false;     // and the completion notifier has returned
    std::optional<T> value;
    std::exception_ptr error;
    std::atomic<bool> cancelled{false};
};

// Stores a request's outcome, wakes its waiters, then runs the notifier; the
// handle's drop waits for the notifier too. Every kind of request ends here,
// so a handle behaves the same whatever produced its result. The value is a T,
// an optional of one, or std::nullopt beside an error.
template <typename T, typename Value>
void completeRequest(RequestState<T>& state, Value&& value, std::exception_ptr error,
                     const CompletionNotifier& notify) {
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.value = std::forward<Value>(value);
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
}  // namespace detail

// A one-shot handle on a running request. Movable, not copyable. Dropping a
// handle whose request still runs blocks until the request has ended.
template <typename T>
class RequestFuture {
public:
    RequestFuture() = default;
    explicit RequestFuture(std::shared_ptr<detail::RequestState<T>> state) : state_(std::move(state)) {}
    RequestFuture(RequestFuture&& other) noexcept : state_(std::move(other.state_)), taken_(other.taken_) {}
    RequestFuture& operator=(RequestFuture&& other) noexcept {
        if (this != &other) {
            waitForEnd();
            state_ = std::move(other.state_);
            taken_ = other.taken_;
        }
        return *this;
    }
    ~RequestFuture() { waitForEnd(); }

    bool valid() const { return state_ != nullptr && !taken_; }

    // Asks the transfer to stop; it ends at the transfer thread's next turn,
    // which the wake-up brings at once, and yields a failure. Only the quit
    // path uses it.
    void cancel() {
        if (!state_) return;
        state_->cancelled = true;
        wakeTransferThreads();
    }

private:
    template <typename U>
    friend bool isReady(const RequestFuture<U>& handle);
    template <typename U>
    friend U take(RequestFuture<U>& handle);

    std::shared_ptr<detail::RequestState<T>> state_;
    bool taken_ = false;

    // Also after take: the notifier may still be running on a transfer thread,
    // and what it wakes must outlive it.
    void waitForEnd() {
        if (!state_) return;
        std::unique_lock<std::mutex> guard(state_->lock);
        state_->finishedSignal.wait(guard, [&] { return state_->ended; });
    }
};

using ResponseFuture = RequestFuture<Response>;
using BodyFuture = RequestFuture<BodyResult>;

// Starts the manifest request. No overall time limit from the caller; the
// request ends as failed when no byte arrived for 60 s, and after 600,000 ms in
// any case. With maxBodyBytes, a body announced or grown beyond it fails the
// request as it arrives, before more is kept (a signature is 64 bytes, and a
// server's answer of gigabytes must not reach memory): bodyTooLarge is set and
// the error says so. With
// CacheUse::pastCaches the request asks every cache on the way to get the
// answer from the server. Throws std::system_error when a transfer thread
// cannot be started.
ResponseFuture startManifestRequest(std::string url, CompletionNotifier notify = {},
                                    std::size_t maxBodyBytes = static_cast<std::size_t>(-1),
                                    CacheUse cache = CacheUse::usual);

// Whether a spool a broken-off transfer left may stand at a file request's
// spool name: looked for and continued, or known to be absent (the run found
// none for the path at verification), which spares a first request the looks
// by name. A spool planted since is replaced at the spool's creation as ever.
enum class LeftoverSpool { mayBe, none };

// Starts a file request limited to timeoutMs for the whole transfer. A limit
// outside the signed 32-bit range makes the request store std::out_of_range,
// rethrown by take. With a spool path, the whole body is written to that new
// file (a leftover of that name is replaced; a link there is never followed)
// and a body that cannot be spooled is a failure, never held in memory; without
// one, the body is kept in memory. A checkable expected digest is compared with
// the body's as it arrives: a mismatch is a failure. With a report, every body
// byte is counted as it arrives, a failed attempt's bytes as discarded when it
// ends, and the announced length of a 200 once per path. With
// CacheUse::pastCaches caches are asked to get the body from the server. With
// handling, a body beyond its most bytes, or one its stage refuses, fails as
// it arrives (digestMismatch, the refusal as the error) and its spool goes.
// Throws std::system_error when a transfer thread cannot be started; nothing is
// left running then.
BodyFuture startFileRequest(std::string url, std::int64_t timeoutMs, CompletionNotifier notify = {},
                            std::string spoolPath = {}, ExpectedDigest expected = {}, TransferReport report = {},
                            CacheUse cache = CacheUse::usual, LeftoverSpool leftover = LeftoverSpool::mayBe,
                            BodyHandling handling = {});

// Status 200 exactly from a transfer that reported no error: the body, moved;
// anything else: BodyFailed.
BodyResult toBodyResult(Response&& response);

// A wait of zero length: true once the request stored its result. Throws
// std::future_error(no_state) on a handle without a request or already taken.
template <typename T>
bool isReady(const RequestFuture<T>& handle) {
    if (!handle.valid()) throw std::future_error(std::future_errc::no_state);
    std::lock_guard<std::mutex> guard(handle.state_->lock);
    return handle.state_->finished;
}

// Waits for the request and hands out its value, or rethrows its exception.
// Taking twice throws std::future_error(future_already_retrieved); a handle
// without a request throws std::future_error(no_state).
template <typename T>
T take(RequestFuture<T>& handle) {
    if (!handle.state_) throw std::future_error(std::future_errc::no_state);
    if (handle.taken_) throw std::future_error(std::future_errc::future_already_retrieved);
    std::unique_lock<std::mutex> guard(handle.state_->lock);
    handle.state_->finishedSignal.wait(guard, [&] { return handle.state_->finished; });
    handle.taken_ = true;
    if (handle.state_->error) std::rethrow_exception(handle.state_->error);
    return std::move(*handle.state_->value);
}

}  // namespace corvane

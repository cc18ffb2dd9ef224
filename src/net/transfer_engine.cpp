#include "net/transfer_engine.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "net/transfer_test_hook.h"
#include "platform/lifelong_thread.h"
#include "platform/platform.h"

namespace corvane {
namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Room for every connection of the twelve transfers in flight and a few being
// redirected; libcurl's default would close most of them after each file.
constexpr long ConnectionCacheSize = 32;
// The most streams one multiplexed connection of a thread carries, whatever a
// server allows: above the scheduler's bound, so that a thread handed more than
// its share in turn still puts them on its one connection.
constexpr long ConcurrentStreamLimit = 128;
// Transfer threads at most: each runs its transfers' bodies and digests on a
// core of its own, and each holds a connection of its own to every server
// (over HTTP/2 the streams of eight connections; two carried the small files of
// bench/lines.sh about as fast on the home line and 1.2 times as fast on
// fiber, bench/results/lines-variants.md).
constexpr unsigned TransferThreadLimit = 8;
// The longest the thread sleeps without a socket event; libcurl's own timers
// (time limits, stalls) shorten it.
constexpr int IdleWaitMs = 1000;

class TransferEngine {
public:
    TransferEngine() : multi_(curl_multi_init()) {
        if (multi_ == nullptr) throw std::runtime_error("curl_multi_init failed");
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, ConnectionCacheSize);
        // Requests over https share one HTTP/2 connection where the server
        // speaks it (each waits for the first to learn whether it does, see
        // CURLOPT_PIPEWAIT in http_request.cpp).
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, ConcurrentStreamLimit);
        // Never stopped: transfers may still run while the process exits, and
        // the engine is never destroyed for the same reason.
        platform::startLifelongThread([this] { loop(); });
    }

    // Wakes the thread only when it sleeps, or is about to, with nothing queued:
    // a thread at work picks the transfer up on its next turn, and one wake-up
    // covers everything queued before the thread runs again.
    void submit(Transfer transfer) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            incoming_.push_back(std::make_unique<Running>(std::move(transfer)));
            wake = sleeping_;
            sleeping_ = false;
        }
        if (wake) curl_multi_wakeup(multi_);
    }

    void wake() { curl_multi_wakeup(multi_); }

private:
    // A transfer and the handle made for it, owned by the multi handle while it
    // runs (through the handle's private pointer).
    struct Running {
        explicit Running(Transfer t) : transfer(std::move(t)) {}
        Transfer transfer;
        CurlEasy handle;
    };

    void loop() {
        std::vector<std::unique_ptr<Running>> arrived;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                arrived.swap(incoming_);
            }
            for (auto& running : arrived) add(std::move(running));
            arrived.clear();

            int active = 0;
            curl_multi_perform(multi_, &active);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (!incoming_.empty()) continue;  // queued while this turn ran
                sleeping_ = true;
            }
            curl_multi_poll(multi_, nullptr, 0, IdleWaitMs, nullptr);
            std::lock_guard<std::mutex> guard(lock_);
            sleeping_ = false;
        }
    }

    // Nothing thrown by a transfer's own steps may end this thread (and with it
    // every transfer it drives): an open that throws counts as one that made no
    // handle, and finish stores its own failures before anything can throw.
    void add(std::unique_ptr<Running> running) {
        try {
            running->handle.reset(running->transfer.open());
        } catch (...) {
            running->handle.reset();
        }
        CURL* handle = running->handle.get();
        if (handle == nullptr) {
            end(*running, nullptr, CURLE_FAILED_INIT);
            return;
        }
        curl_easy_setopt(handle, CURLOPT_PRIVATE, running.get());
        if (curl_multi_add_handle(multi_, handle) != CURLM_OK) {
            end(*running, handle, CURLE_FAILED_INIT);
            return;
        }
        running.release();  // owned by the multi handle until it is done
    }

    // Once a server answers over HTTP/2 the thread keeps one connection per
    // host: a transfer beyond the streams the server allows on it waits in
    // libcurl for one to end, instead of opening a connection for a stream or
    // two (measured: a limit of 4 streams made 99 connections for 300 files).
    // An answer over HTTP/1.x lifts the bound again: there each request in
    // flight needs a connection of its own. The bound is the multi handle's,
    // for every host; a release is served from one.
    void learnProtocol(CURL* handle) {
        long status = 0;
        long version = CURL_HTTP_VERSION_NONE;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status == 0 || curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return;
        const bool multiplexed = version >= CURL_HTTP_VERSION_2_0;
        if (multiplexed == multiplexed_) return;
        multiplexed_ = multiplexed;
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, multiplexed ? 1L : 0L);
    }

    void finish(CURL* handle, CURLcode code) {
        learnProtocol(handle);
        char* owner = nullptr;
        curl_easy_getinfo(handle, CURLINFO_PRIVATE, &owner);
        std::unique_ptr<Running> running(reinterpret_cast<Running*>(owner));
        curl_multi_remove_handle(multi_, handle);
        end(*running, handle, code);
    }

    static void end(Running& running, CURL* handle, CURLcode code) {
        try {
            running.transfer.finish(handle, code);
        } catch (...) {}
    }

    CURLM* multi_;
    std::mutex lock_;
    std::vector<std::unique_ptr<Running>> incoming_;
    bool sleeping_ = false;     // in curl_multi_poll, or about to be, with nothing queued
    bool multiplexed_ = false;  // the latest answer came over HTTP/2: one connection per host
};

// One transfer thread per core the process may run on, up to the limit: a
// thread spends its time copying bodies (socket to memory or spool file) and
// hashing them, so one core per thread is what a cold run of large files is
// held to. Measured on two cores, two threads fetched 1 GB of large files about
// 1.4 times as fast as one and 20,000 small ones about 1.15 times. Transfers go
// to them in turn.
const std::vector<TransferEngine*>& engines() {
    static const std::vector<TransferEngine*>* const all = [] {
        const unsigned count = std::clamp(platform::usableCoreCount(), 1u, TransferThreadLimit);
        auto* engines = new std::vector<TransferEngine*>();  // never destroyed, see the constructor
        for (unsigned i = 0; i < count; ++i) engines->push_back(new TransferEngine());
        return engines;
    }();
    return *all;
}

TransferEngine& engine() {
    static std::atomic<std::size_t> next{0};
    const std::vector<TransferEngine*>& all = engines();
    return *all[next.fetch_add(1) % all.size()];
}

}  // namespace

void wakeTransferEngines() {
    for (TransferEngine* each : engines()) each->wake();
}

void runTransfer(Transfer transfer) {
    refuseTransferForTest();
    engine().submit(std::move(transfer));
}

}  // namespace corvane

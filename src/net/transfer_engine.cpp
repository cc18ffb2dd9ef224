#include "net/transfer_engine.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/transfer_test_hook.h"
#include "platform/lifelong_thread.h"

namespace corvane {
namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Room for every connection of the twelve transfers in flight and a few being
// redirected; libcurl's default would close most of them after each file.
constexpr long ConnectionCacheSize = 32;
// The longest the thread sleeps without a socket event; libcurl's own timers
// (time limits, stalls) shorten it.
constexpr int IdleWaitMs = 1000;

class TransferEngine {
public:
    TransferEngine() : multi_(curl_multi_init()) {
        if (multi_ == nullptr) throw std::runtime_error("curl_multi_init failed");
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, ConnectionCacheSize);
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

    void finish(CURL* handle, CURLcode code) {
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
    bool sleeping_ = false;  // in curl_multi_poll, or about to be, with nothing queued
};

// Two transfer threads where there are two cores: one alone spends its time
// copying bodies (socket to memory or spool file) while the other core idles;
// measured on two cores, two threads fetched 1 GB of large files about 1.4 times
// as fast and 20,000 small ones about 1.15 times. Transfers go to them in turn.
const std::vector<TransferEngine*>& engines() {
    static const std::vector<TransferEngine*>* const all = [] {
        const unsigned count = std::thread::hardware_concurrency() >= 2 ? 2 : 1;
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

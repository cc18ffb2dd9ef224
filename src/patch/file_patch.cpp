// One patch is a short conversation with the server, each answer deciding the
// next question (the index, then ranges, then maybe ranges one by one), so it
// runs as blocking requests on a patch thread of its own rather than as
// transfers on the shared transfer threads; the whole download a patch falls
// back to goes to those threads as usual.

#include "patch/file_patch.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "patch/patcher.h"
#include "platform/lifelong_thread.h"
#include "platform/platform.h"

namespace corvane {
namespace {

constexpr int PatchThreadCount = 2;

using patching::Patcher;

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
    if (!request.wholeWhenNotPatched) {
        BodyResult gaveWay(BodyFailed);
        TransferOutcome outcome;
        outcome.bytesReceived = client.bytesReceived();
        outcome.requests = client.requests();
        outcome.error = "not patched: " + patcher.why();
        gaveWay.setOutcome(std::move(outcome));
        return gaveWay;
    }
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
            detail::completeRequest(*job->state, std::move(value), error, job->notify);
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

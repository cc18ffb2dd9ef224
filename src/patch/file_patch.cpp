// One patch is a short conversation with the server, each answer deciding the
// next question (the index, then ranges, then maybe ranges one by one), so it
// runs as blocking requests on a patch thread of its own rather than as
// transfers on the shared transfer threads; the whole download a patch falls
// back to goes to those threads as usual. Each patch thread keeps one handle
// for all its requests: its connection stays open from one patch to the next,
// and from a warm-up (an index asked for ahead) to the patch that takes it.

#include "patch/file_patch.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "files/content_chunker.h"
#include "files/install_folder.h"
#include "patch/patcher.h"
#include "platform/lifelong_thread.h"
#include "platform/platform.h"

namespace corvane {
namespace {

constexpr int PatchThreadCount = 2;
// A warm-up is bounded as a patch's own requests are.
constexpr std::int64_t WarmUpLimitMs = 600000;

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

BodyResult runPatch(const PatchRequest& request, const std::atomic<bool>& cancelled, CURL* kept,
                    std::shared_ptr<patching::WarmIndex> warm) {
    Patcher patcher(request, cancelled, kept, std::move(warm));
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

// The warm-up itself, on the thread it was given: one request on that
// thread's handle, bounded like a patch's.
void runWarmUp(patching::WarmIndex& warm, CURL* kept) {
    RangeClient client(kept, warm.dropped, nullptr,
                       std::chrono::steady_clock::now() + std::chrono::milliseconds(WarmUpLimitMs));
    patching::IndexBytes got;
    try {
        got = patching::askIndexBytes(client, warm.url, 0, warm.firstAsk);
    } catch (...) {
        got = patching::IndexBytes{};
    }
    {
        std::lock_guard<std::mutex> guard(warm.lock);
        warm.answered = got.answered;
        warm.whole = got.whole;
        warm.status = got.status;
        warm.bytes = std::move(got.bytes);
        warm.requests = client.requests();
        warm.bytesReceived = client.bytesReceived();
        warm.done = true;
    }
    warm.finished.notify_all();
}

// A patch, or a warm-up (warm set, patch state null).
struct PatchJob {
    PatchRequest request;
    CompletionNotifier notify;
    std::shared_ptr<detail::RequestState<BodyResult>> state;
    std::shared_ptr<patching::WarmIndex> warm;
    // The thread the job is for: a warm-up's is that thread's connection, a
    // patch's the thread its index was asked on (-1: any).
    int thread = -1;
};

class PatchThreads {
public:
    void add(std::unique_ptr<PatchJob> job) {
        startThreads();
        {
            std::lock_guard<std::mutex> guard(lock_);
            const std::string indexUrl = job->request.url + ChunkIndexSuffix;
            for (const std::weak_ptr<patching::WarmIndex>& slot : warm_) {
                std::shared_ptr<patching::WarmIndex> warm = slot.lock();
                if (!warm || warm->taken || warm->url != indexUrl || warm->indexDigest != job->request.indexDigest)
                    continue;
                warm->taken = true;
                job->thread = warm->thread;
                job->warm = std::move(warm);
                break;
            }
            jobs_.push_back(std::move(job));
        }
        // Jobs may be meant for one thread: each looks.
        added_.notify_all();
    }

    std::shared_ptr<patching::WarmIndex> warmUp(const std::string& indexUrl, const std::string& indexDigest,
                                                std::uint64_t firstAsk) {
        startThreads();
        std::shared_ptr<patching::WarmIndex> warm;
        {
            std::lock_guard<std::mutex> guard(lock_);
            int free = -1;
            for (int i = 0; i < PatchThreadCount; ++i) {
                std::shared_ptr<patching::WarmIndex> held = warm_[i].lock();
                if (!held) {
                    if (free < 0) free = i;
                } else if (held->url == indexUrl && held->indexDigest == indexDigest) {
                    return nullptr;
                }
            }
            if (free < 0) return nullptr;
            warm = std::make_shared<patching::WarmIndex>();
            warm->url = indexUrl;
            warm->indexDigest = indexDigest;
            warm->firstAsk = firstAsk;
            warm->thread = free;
            warm_[free] = warm;
            auto job = std::make_unique<PatchJob>();
            job->warm = warm;
            job->thread = free;
            // Before any patch waiting for that thread: the patch of this
            // very file would otherwise wait behind it.
            jobs_.push_front(std::move(job));
        }
        added_.notify_all();
        return warm;
    }

private:
    void startThreads() {
        std::call_once(started_, [this] {
            for (int i = 0; i < PatchThreadCount; ++i) platform::startLifelongThread([this, i] { serve(i); });
        });
    }

    // Under lock_: the first job this thread may take. A patch meant for a
    // thread busy with another patch goes to whichever is free; a warm-up
    // waits for its own.
    std::unique_ptr<PatchJob> takeFor(int self) {
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
            const int meant = (*it)->thread;
            const bool patch = (*it)->state != nullptr;
            if (meant < 0 || meant == self || (patch && patching_[meant])) {
                std::unique_ptr<PatchJob> job = std::move(*it);
                jobs_.erase(it);
                return job;
            }
        }
        return nullptr;
    }

    void serve(int self) {
        // The thread's own handle for every request it makes: its connection
        // stays open from one patch (or warm-up) to the next. Null: each
        // patch makes its own.
        CURL* const kept = curl_easy_init();
        for (;;) {
            std::unique_ptr<PatchJob> job;
            {
                std::unique_lock<std::mutex> guard(lock_);
                added_.wait(guard, [&] { return (job = takeFor(self)) != nullptr; });
                patching_[self] = job->state != nullptr;
            }
            if (job->state == nullptr) {
                runWarmUp(*job->warm, kept);
            } else {
                std::optional<BodyResult> value;
                std::exception_ptr error;
                try {
                    value.emplace(runPatch(job->request, job->state->cancelled, kept, std::move(job->warm)));
                } catch (...) {
                    error = std::current_exception();
                }
                detail::completeRequest(*job->state, std::move(value), error, job->notify);
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                patching_[self] = false;
            }
            // A patch left waiting for this thread may now be taken by the other.
            added_.notify_all();
        }
    }

    std::once_flag started_;
    std::mutex lock_;
    std::condition_variable added_;
    std::deque<std::unique_ptr<PatchJob>> jobs_;
    std::weak_ptr<patching::WarmIndex> warm_[PatchThreadCount];
    bool patching_[PatchThreadCount] = {};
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

PatchWarmUps::~PatchWarmUps() {
    for (const std::shared_ptr<patching::WarmIndex>& warm : started_) warm->dropped.store(true);
}

bool PatchWarmUps::start(const std::string& fileUrl, const std::string& indexDigest, std::uint64_t fileSize) {
    try {
        // Guessed as verification's cut will count them, and a sixteenth more
        // as the patch asks for an old copy's counted chunks: the same ask.
        const auto chunks =
            static_cast<std::uint64_t>(static_cast<double>(fileSize) / meanChunkLength(defaultChunkParams()));
        std::shared_ptr<patching::WarmIndex> warm =
            patchThreads().warmUp(fileUrl + ChunkIndexSuffix, indexDigest, patching::indexAskFor(chunks + chunks / 16));
        if (!warm) return false;
        std::lock_guard<std::mutex> guard(lock_);
        started_.push_back(std::move(warm));
        return true;
    } catch (const std::system_error&) {
        return false;  // no patch thread: the patch will say so itself
    }
}

}  // namespace corvane

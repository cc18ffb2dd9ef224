// The scheduler's own cost per completed request against the number of files,
// with an in-process request source whose requests have finished by the time
// they are started, and an installer that drops the body: what remains is the
// bookkeeping of the passes. It must not grow with the number of files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <type_traits>

#include "run/download/download_scheduler.h"
#include "run/download/download_state.h"
#include "run/download/scheduler_events.h"

namespace corvane::bench {
namespace {

// The run's counters, as the run would own them.
DownloadState RunCounters;

const DownloadSet& downloadSetOf(int count) {
    static std::map<int, DownloadSet> sets;
    DownloadSet& set = sets[count];
    if (set.empty()) {
        set.setBaseUrl("http://127.0.0.1/bench/");
        for (int i = 0; i < count; ++i) {
            char path[64];
            std::snprintf(path, sizeof path, "d%02d/e%03d/f%06d.bin", i % 20, i / 1000, i);
            set.insert(path);
        }
    }
    return set;
}

// A request that has already finished with an empty body. Takes the starter's
// arguments whatever their list (the notifier comes last) and wakes the
// scheduler the way a real completion does.
template <typename... Args>
BodyFuture finishedRequest(Args&&... args) {
    auto state = std::make_shared<detail::RequestState<BodyResult>>();
    state->value.emplace(std::make_unique<std::string>());
    state->finished = true;
    state->ended = true;
    CompletionNotifier notify;
    auto keepNotifier = [&notify](auto&& argument) {
        if constexpr (std::is_same_v<std::decay_t<decltype(argument)>, CompletionNotifier>) notify = argument;
    };
    (keepNotifier(args), ...);
    if (notify) notify();
    return BodyFuture(state);
}

// Never blocks: every wait returns at once, so only the passes are measured.
class ImmediateEvents final : public SchedulerEvents {
public:
    int waitForEvent() override { return 0; }
    CompletionNotifier completionNotifier() override { return {}; }
};

template <typename Events>
void BM_SchedulerPerRequest(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const DownloadSet& set = downloadSetOf(count);
    const RequestStarter starter = [](auto&&... args) { return finishedRequest(args...); };
    const FileInstaller installer = [](std::string, auto) { return true; };
    for (auto _ : state) {
        RunCounters.DownloadTotal = count;
        RunCounters.FinishedCount = 0;
        RunCounters.LaunchReady = false;
        Events events;
        runDownloadScheduler(RunCounters, set, events, starter, installer);
        if (RunCounters.FinishedCount.load() != count) {
            state.SkipWithError("the scheduler ended early");
            break;
        }
    }
    state.counters["per_request"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_TEMPLATE(BM_SchedulerPerRequest, ImmediateEvents)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
// The headless run's own events: a condition variable per completion.
BENCHMARK_TEMPLATE(BM_SchedulerPerRequest, CompletionEvents)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::bench

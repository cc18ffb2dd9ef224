// What starting a thread for one request and joining it costs on this machine:
// the request layer pays it once per file.
#include <benchmark/benchmark.h>

#include <thread>

namespace {

void BM_ThreadStartAndJoin(benchmark::State& state) {
    for (auto _ : state) {
        std::thread worker([] {});
        worker.join();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadStartAndJoin)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

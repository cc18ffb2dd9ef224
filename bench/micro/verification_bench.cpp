// The verification pool in files/s over release folders whose files are all
// current (nothing to download), warm cache: the cost of a run that finds
// nothing to do, before the client starts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>

#include "bench_files.h"
#include "verify/verification_pool.h"

namespace corvane::bench {
namespace {

// The workers take paths relative to the current directory, as in a run.
void verifyAll(benchmark::State& state, const FileSet& files) {
    if (::chdir(files.root.c_str()) != 0) {
        state.SkipWithError("chdir failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto shared = std::make_shared<VerificationShared>();
        shared->baseUrl = "http://127.0.0.1/bench/";
        shared->pendingQueue.assign(files.entries.begin(), files.entries.end());
        state.ResumeTiming();
        startVerificationWorkers(shared);
        waitForVerificationWorkers(*shared);
        if (!shared->downloadSet.empty()) {
            state.SkipWithError("a file was not current");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.entries.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files.bytes));
}

void BM_VerificationPool_20000x4KiB(benchmark::State& state) { verifyAll(state, smallFiles()); }
BENCHMARK(BM_VerificationPool_20000x4KiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_VerificationPool_2000x256KiB(benchmark::State& state) { verifyAll(state, mixedFiles()); }
BENCHMARK(BM_VerificationPool_2000x256KiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace corvane::bench

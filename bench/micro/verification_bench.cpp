// The verification pool in files/s over release folders whose files are all
// current (nothing to download), warm cache: the cost of a run that finds
// nothing to do, before the client starts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "bench_files.h"
#include "verify/verification_pool.h"

namespace corvane::bench {
namespace {

// One verification of the set's entries (paths relative to the current
// directory, as in a run); the pool's state is made outside the timing.
std::shared_ptr<VerificationShared> verifyOnce(benchmark::State& state, const FileSet& files) {
    state.PauseTiming();
    auto shared = std::make_shared<VerificationShared>();
    shared->baseUrl = "http://127.0.0.1/bench/";
    shared->pendingQueue.assign(files.entries.begin(), files.entries.end());
    state.ResumeTiming();
    startVerificationWorkers(shared);
    waitForVerificationWorkers(*shared);
    return shared;
}

void verifyAll(benchmark::State& state, const FileSet& files) {
    if (::chdir(files.root.c_str()) != 0) {
        state.SkipWithError("chdir failed");
        return;
    }
    for (auto _ : state) {
        if (!verifyOnce(state, files)->downloadSet.empty()) {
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

// A fresh install: every file of the small set missing, so verification makes
// every folder (each reached without following a link) and lists every file.
void BM_VerificationPool_FreshInstall_20000(benchmark::State& state) {
    const FileSet& files = smallFiles();
    const std::filesystem::path empty = files.root.parent_path() / "fresh-install";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(empty);
        std::filesystem::create_directories(empty);
        if (::chdir(empty.c_str()) != 0) {
            state.SkipWithError("chdir failed");
            break;
        }
        state.ResumeTiming();
        if (verifyOnce(state, files)->downloadSet.size() != files.entries.size()) {
            state.SkipWithError("a file was not listed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.entries.size()));
}
BENCHMARK(BM_VerificationPool_FreshInstall_20000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace corvane::bench

// The run's counters. One RunState belongs to the run (Updater); the scheduler,
// the ticker's refreshes and the page commands get it by reference. Atomics:
// the scheduler writes them on its thread while the UI thread reads them.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvane {

struct RunState {
    std::atomic<std::int32_t> DownloadTotal{0};  // entries of DownloadSet
    std::atomic<std::int32_t> FinishedCount{0};  // finished paths: installed or given up
    std::atomic<bool> LaunchReady{false};        // every path is finished: the client may start
};

}  // namespace corvane

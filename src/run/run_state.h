// Process-wide counters of the run, shared by the scheduler and the progress
// reporting. Written on the main thread; atomics so that any reader is safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvane {

extern std::atomic<std::int32_t> DownloadTotal;  // entries of DownloadSet
extern std::atomic<std::int32_t> FinishedCount;  // finished paths: installed or given up
extern std::atomic<bool> LaunchReady;            // the run decided to start the client

}  // namespace corvane

/*
 * Defines namespace-scope atomics, zero or false at start, separate from RunState's members.
 */
#include "run/run_state.h"

namespace corvane {

std::atomic<std::int32_t> DownloadTotal{0};
std::atomic<std::int32_t> FinishedCount{0};
std::atomic<bool> LaunchReady{false};

}  // namespace corvane

// Progress reporting: the ticker that paces refreshes, the refresh script that
// sets the bar's width from the run's FinishedCount and DownloadTotal, and the
// page's commands. The window record's owner is the run's RunState.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

struct BrowserWindow;

// The percent as a default-formatted stream number, computed in single
// precision: 0 of 5 "0", 1 of 3 "33.3333", 5 of 8 "62.5", 1 of 2000000 "5e-05".
std::string formatPercent(std::int32_t finished, std::int32_t total);

// The refresh script for the given counters.
std::string refreshScript(std::int32_t finished, std::int32_t total);

// A UiCall: evaluates the refresh script for the counters of the RunState the
// window's owner points to (nothing without one).
void refreshProgress(BrowserWindow& window, void* unused);

// The ticker thread's body: every 100 ms (from after the previous post) posts a
// refresh to the window, unless the one it posted before has not run yet, so at
// most one waits in the queue. Never returns.
[[noreturn]] void progressTicker(BrowserWindow* window);

// The InvokeHandler: "reset" refreshes at once, "exit" posts the quit message;
// anything else (compared byte for byte) does nothing.
void onPageCommand(BrowserWindow& window, const char* text);

}  // namespace corvane

// Progress reporting: the ticker that paces refreshes, the refresh of the bar
// from the run's FinishedCount and DownloadTotal (run/refresh_script.h), and the
// page's commands. The window record's owner is the run's RunState.
#pragma once

#include "run/refresh_script.h"

namespace corvane {

struct BrowserWindow;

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

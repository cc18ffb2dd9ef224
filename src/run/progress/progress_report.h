// Progress reporting: the ticker that paces refreshes, the refresh of the bar
// and the line beneath it from the run's counters (run/progress/refresh_script.h), and
// the page's commands. The window record's owner is the run's ProgressSource.
#pragma once

#include <string>

#include "run/progress/refresh_script.h"
#include "run/progress/transfer_rate.h"

namespace corvane {

struct BrowserWindow;
struct DownloadState;

// What a window's refreshes read, through its owner pointer: the downloads'
// counters, and the recent samples of their bytes for the speed. Only the UI
// thread touches recentRate (refreshes and page commands run there).
struct ProgressSource {
    explicit ProgressSource(DownloadState& watched) : downloads(watched) {}
    DownloadState& downloads;
    TransferRate recentRate;
};

// The whole refresh, as one script: the bar and the line for the run's counters
// at the given moment, which is also noted as a sample of the speed. The bar
// moves by bytes when the manifest lists the size of every path to download
// (and they add up to more than nothing), else by finished paths. The line's
// total is the listed sizes, or else the announced lengths once every path has
// announced one; until then the line shows bytes received and speed only.
// UI thread only (it samples source.recentRate).
std::string progressScript(ProgressSource& source, TransferRate::Clock::time_point now);

// A UiCall: evaluates progressScript, now, for the ProgressSource the window's owner
// points to (nothing without one): one evaluation per refresh.
void refreshProgress(BrowserWindow& window, void* unused);

// The ticker thread's body: every 100 ms (from after the previous post) posts a
// refresh to the window, unless the one it posted before has not run yet, so at
// most one waits in the queue. Never returns.
[[noreturn]] void progressTicker(BrowserWindow* window);

// The InvokeHandler: "reset" refreshes at once, "exit" posts the quit message;
// anything else (compared byte for byte) does nothing.
void onPageCommand(BrowserWindow& window, const char* text);

}  // namespace corvane

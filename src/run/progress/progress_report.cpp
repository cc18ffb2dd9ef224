#include "run/progress/progress_report.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "run/download/download_state.h"
#include "window/browser_window.h"

namespace corvane {

std::string progressScript(ProgressSource& source, TransferRate::Clock::time_point now) {
    const DownloadState& run = source.downloads;
    const TransferCounters& transfer = run.Transfer;
    source.recentRate.sample(now, transfer.arrivedBytes.load(std::memory_order_relaxed));
    const std::int32_t total = run.DownloadTotal.load();
    // What patches take from old files is not fetched: neither the bar nor
    // the line waits for it.
    const std::int64_t reused = transfer.reusedBytes.load(std::memory_order_relaxed);
    std::int64_t listed = run.ListedBytes.load();
    if (listed >= 0) listed = std::max<std::int64_t>(listed - reused, 0);

    TransferFigures figures;
    figures.receivedBytes = transfer.receivedBytes();
    figures.bytesPerSecond = source.recentRate.bytesPerSecond();
    figures.reusedBytes = reused;
    if (listed >= 0) {
        figures.totalBytes = listed;
    } else if (transfer.announcedPaths.load(std::memory_order_relaxed) == total) {
        // Also a total, but one learnt along the way: the bar stays by paths,
        // so that it never changes its measure (and jumps) in mid-run.
        figures.totalBytes = transfer.announcedBytes.load(std::memory_order_relaxed);
    }
    const std::string percent =
        listed > 0 ? formatBytePercent(figures.receivedBytes, listed) : formatPercent(run.FinishedCount.load(), total);
    return barScript(percent) + transferLineScript(transferLine(figures));
}

void refreshProgress(BrowserWindow& window, void*) {
    auto* source = static_cast<ProgressSource*>(window.owner);
    if (source == nullptr) return;
    evaluateScript(window, progressScript(*source, TransferRate::Clock::now()).c_str());
}

namespace {

// The ticker's pending flag travels with its refresh and is cleared when the
// refresh runs.
void tickedRefresh(BrowserWindow& window, void* pending) {
    static_cast<std::atomic<bool>*>(pending)->store(false);
    refreshProgress(window, nullptr);
}

}  // namespace

void progressTicker(BrowserWindow* window) {
    // Set from a tick's post until that refresh has run. Nothing pumps during the
    // manifest wait and verification: posting every tick regardless would pile up
    // messages that the loop hands out before input and painting, up to the
    // thread's limit on posted messages. One flag per ticker (this thread never
    // returns, so the flag outlives every refresh it posted): a refresh dropped
    // with a destroyed window silences only that window's ticker.
    std::atomic<bool> pending{false};
    for (;;) {
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        if (!pending.exchange(true)) postToUi(*window, tickedRefresh, &pending);
    }
}

void onPageCommand(BrowserWindow& window, const char* text) {
    if (std::strcmp(text, "reset") == 0) {
        refreshProgress(window, nullptr);
    } else if (std::strcmp(text, "exit") == 0) {
        postQuitMessage(window);
    }
}

}  // namespace corvane

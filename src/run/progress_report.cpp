#include "run/progress_report.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "run/run_state.h"
#include "window/browser_window.h"

namespace corvane {

void refreshProgress(BrowserWindow& window, void*) {
    const auto* run = static_cast<const RunState*>(window.owner);
    if (run == nullptr) return;
    evaluateScript(window, refreshScript(run->FinishedCount.load(), run->DownloadTotal.load()).c_str());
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

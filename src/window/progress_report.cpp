#include "window/progress_report.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <locale>
#include <sstream>
#include <thread>

#include "run/run_state.h"
#include "window/browser_window.h"

namespace corvane {

std::string formatPercent(std::int32_t finished, std::int32_t total) {
    const float percent = static_cast<float>(finished) / static_cast<float>(total) * 100.0f;
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << percent;
    return text.str();
}

std::string refreshScript(std::int32_t finished, std::int32_t total) {
    return "if(document.getElementById(\"pr_bar\"))document.getElementById(\"pr_bar\").style.width = " +
           formatPercent(finished, total) + " + '%';";
}

void refreshProgress(BrowserWindow& window, void*) {
    evaluateScript(window, refreshScript(FinishedCount.load(), DownloadTotal.load()).c_str());
}

namespace {

// Set from a tick's post until that refresh has run. Nothing pumps during the
// manifest wait and verification: posting every tick regardless would pile up
// messages that the loop hands out before input and painting, up to the
// thread's limit on posted messages.
std::atomic<bool> TickPending{false};

void tickedRefresh(BrowserWindow& window, void*) {
    TickPending = false;
    refreshProgress(window, nullptr);
}

}  // namespace

void progressTicker(BrowserWindow* window) {
    for (;;) {
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        if (!TickPending.exchange(true)) postToUi(*window, tickedRefresh, nullptr);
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

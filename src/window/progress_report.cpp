#include "window/progress_report.h"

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

void progressTicker(BrowserWindow* window) {
    for (;;) {
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        postToUi(*window, refreshProgress, nullptr);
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

/*
 * Opens a real window for each test and reads values back from its page. The recording handlers
 * append what the page passes to invoke to one process-wide list; pageValue empties that list,
 * lets the page send a value and takes the last entry. Texts a test still wants to check must
 * therefore be read before pageValue is called.
 */
#include "window_harness.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>

#include "run/progress/progress_report.h"

namespace corvane::test {

std::vector<std::string>& invokedTexts() {
    static std::vector<std::string> texts;
    return texts;
}

void recordInvoke(BrowserWindow&, const char* text) { invokedTexts().emplace_back(text); }

void recordAndRunPageCommand(BrowserWindow& window, const char* text) {
    invokedTexts().emplace_back(text);
    onPageCommand(window, text);
}

BrowserWindow runRecord(const char* startUrl, InvokeHandler handler) {
    BrowserWindow record;
    record.startUrl = startUrl;
    record.title = RunTitle;
    record.width = 600;
    record.height = 400;
    record.resizable = 0;
    record.invokeHandler = handler;
    return record;
}

std::string pageValue(BrowserWindow& window, const std::string& expression) {
    invokedTexts().clear();
    const std::string script = "window.external.invoke(String(" + expression + "));";
    // A script that failed and a page that stayed silent give different marker texts, so a failed
    // comparison shows which of the two happened.
    if (evaluateScript(window, script.c_str()) != 0) return "<evaluation failed>";
    if (invokedTexts().empty()) return "<no reply>";
    return invokedTexts().back();
}

void drainMainContext() {
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

void runMainContextFor(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        // Sleeps 2 ms only when nothing was pending, which avoids a busy loop without delaying
        // waiting events.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
}

void destroyWindow(BrowserWindow& window) {
    // A test may have closed the window itself; then the handle is null and only draining is left.
    if (window.handle != nullptr) gtk_widget_destroy(static_cast<GtkWidget*>(window.handle));
    drainMainContext();
}

void WindowTest::SetUp() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display (run under tests/window/with_xvfb.sh)";
    invokedTexts().clear();
    window_ = runRecord();
    prepare(window_);
    ASSERT_EQ(0, createBrowserWindow(window_));
    ASSERT_NE(nullptr, window_.handle);
    ASSERT_NE(nullptr, window_.site);
}

void WindowTest::TearDown() { destroyWindow(window_); }

}  // namespace corvane::test

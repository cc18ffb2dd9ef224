// The real progress window for the tests: a record filled like the run's, the
// page's invoke calls captured, values read back from the page through
// window.external.invoke, and the main context drained between tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/browser_window.h"

namespace corvane::test {

// The run's start URL, title and size.
inline constexpr char RunStartUrl[] = "data:text/html,<!doctype html><html><body></body></html>";
inline constexpr char RunTitle[] = "Corvane Updater";

// Every text the page passed to window.external.invoke, in order.
std::vector<std::string>& invokedTexts();
// An InvokeHandler that records the text.
void recordInvoke(BrowserWindow& window, const char* text);
// Records the text, then hands it to the run's onPageCommand.
void recordAndRunPageCommand(BrowserWindow& window, const char* text);

// The run's record with the given start URL and handler.
BrowserWindow runRecord(const char* startUrl = RunStartUrl, InvokeHandler handler = recordInvoke);

// Evaluates String(expression) in the page and returns what invoke delivered;
// "<no reply>" when nothing arrived. Needs a handler that records.
std::string pageValue(BrowserWindow& window, const std::string& expression);

// Handles whatever GTK and WebKit have pending, without blocking.
void drainMainContext();
// Iterates the main context for about the given time (rendering, transitions).
void runMainContextFor(int milliseconds);

// Destroys the window if it still exists and drains the main context, so the
// next test starts from no window.
void destroyWindow(BrowserWindow& window);

// Creates the window in SetUp (skipping when there is no display) and destroys
// it in TearDown.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Called by SetUp before creation; change the record here.
    virtual void prepare(BrowserWindow&) {}

    BrowserWindow window_;
};

}  // namespace corvane::test

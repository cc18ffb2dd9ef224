// The host of a build without a progress window: creation always fails, so the
// run takes its headless path.
#include "window/browser_window.h"

namespace corvane {

int createBrowserWindow(BrowserWindow&) { return -1; }
void restyleAndHideWindow(BrowserWindow&) {}
void showBrowserWindow(BrowserWindow&) {}
int evaluateScript(BrowserWindow&, const char*) { return -1; }
void postToUi(BrowserWindow&, UiCall, void*) {}
int pumpMessage(BrowserWindow&) { return -1; }
void postQuitMessage(BrowserWindow&) {}
void shutdownBrowserHost() {}
bool showFailureDialog(const char*) { return false; }
const char* loadProgressPage() { return nullptr; }

}  // namespace corvane

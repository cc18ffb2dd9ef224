/*
 * Makes the UI message queue the scheduler's wait: a finished request posts a call whose only
 * purpose is to be a message.
 */
#include "run/progress/window_events.h"

#include "window/browser_window.h"

namespace corvane {
namespace {
void wakeOnly(BrowserWindow&, void*) {}
}  // namespace

int WindowEvents::waitForEvent() { return pumpMessage(window_); }

CompletionNotifier WindowEvents::completionNotifier() {
    // The notifier holds the window's address, so it depends on the window's lifetime and not on
    // this object's.
    BrowserWindow* window = &window_;
    return [window] { postToUi(*window, wakeOnly, nullptr); };
}

}  // namespace corvane

/*
 * Turns finished requests into scheduler passes, through a posted UI call or a count under a
 * mutex.
 */
#include "run/scheduler_events.h"

#include "window/browser_window.h"

namespace corvane {
namespace {
void wakeOnly(BrowserWindow&, void*) {}
}  // namespace

int WindowEvents::waitForEvent() { return pumpMessage(window_); }

CompletionNotifier WindowEvents::completionNotifier() {
    // The window must outlive every copy of this notifier.
    BrowserWindow* window = &window_;
    return [window] { postToUi(*window, wakeOnly, nullptr); };
}

int CompletionEvents::waitForEvent() {
    std::unique_lock<std::mutex> guard(lock_);
    signal_.wait(guard, [this] { return pending_ > 0 || stopped_; });
    // A stop wins over completions still pending.
    if (stopped_) return -1;
    // One pass serves all completions counted so far: three pending give one return.
    pending_ = 0;
    return 0;
}

void CompletionEvents::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
    }
    signal_.notify_one();
}

CompletionNotifier CompletionEvents::completionNotifier() {
    return [this] {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++pending_;
        }
        signal_.notify_one();
    };
}

}  // namespace corvane

#include "run/scheduler_events.h"

#include "window/browser_window.h"

namespace corvane {
namespace {
void wakeOnly(BrowserWindow&, void*) {}
}  // namespace

int WindowEvents::waitForEvent() { return pumpMessage(window_); }

CompletionNotifier WindowEvents::completionNotifier() {
    BrowserWindow* window = &window_;
    return [window] { postToUi(*window, wakeOnly, nullptr); };
}

int CompletionEvents::waitForEvent() {
    std::unique_lock<std::mutex> guard(lock_);
    signal_.wait(guard, [this] { return pending_ > 0; });
    pending_ = 0;
    return 0;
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

int WindowWhenDownloadingEvents::waitForEvent() {
    switch (stage_) {
        case Stage::FirstPass:
            stage_ = Stage::OpenWindow;
            return completions_.waitForEvent();  // returns at once
        case Stage::OpenWindow:
            if (openWindow_()) {
                windowOpen_.store(true);
                stage_ = Stage::Windowed;
            } else {
                stage_ = Stage::Headless;
            }
            return 0;
        case Stage::Windowed: return windowEvents_.waitForEvent();
        case Stage::Headless: break;
    }
    return completions_.waitForEvent();
}

CompletionNotifier WindowWhenDownloadingEvents::completionNotifier() {
    return [this, counted = completions_.completionNotifier()] {
        counted();
        if (windowOpen_.load()) postToUi(window_, wakeOnly, nullptr);
    };
}

}  // namespace corvane

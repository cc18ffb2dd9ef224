// What wakes the download scheduler between passes. With a window, a pass
// follows every UI message (the ticker's refreshes, page commands, and a wake-up
// posted by every finished request); without one, a pass follows every finished
// request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "net/http_request.h"

namespace corvane {

struct BrowserWindow;

class SchedulerEvents {
public:
    virtual ~SchedulerEvents() = default;
    // Blocks until something may have changed. -1: the user asked to quit.
    virtual int waitForEvent() = 0;
    // Handed to every request; called on a transfer thread once a result is
    // stored. Must stay valid until every request has been dropped.
    virtual CompletionNotifier completionNotifier() = 0;
};

// The windowed form: one pumpMessage per wait; completions post a no-op call.
class WindowEvents final : public SchedulerEvents {
public:
    explicit WindowEvents(BrowserWindow& window) : window_(window) {}
    int waitForEvent() override;
    CompletionNotifier completionNotifier() override;

private:
    BrowserWindow& window_;  // not owned
};

// The headless form: waits on a count of completions. The first wait returns at
// once, so the first pass can start requests.
class CompletionEvents final : public SchedulerEvents {
public:
    int waitForEvent() override;
    CompletionNotifier completionNotifier() override;

private:
    std::mutex lock_;
    std::condition_variable signal_;
    std::uint64_t pending_ = 1;
};

}  // namespace corvane

namespace corvane {

// The run's form: transfers do not wait for the window. The first wait returns
// at once, so the first pass starts requests; the second makes the window
// (the web view and its first page take a while, while the transfers go on)
// and returns at once, so that what finished meanwhile is collected. From then
// on waits pump the window, or, when no window could be made, wait on
// completions.
class WindowWhenDownloadingEvents final : public SchedulerEvents {
public:
    // openWindow makes, restyles and shows the window; true when one exists.
    WindowWhenDownloadingEvents(BrowserWindow& window, std::function<bool()> openWindow)
        : openWindow_(std::move(openWindow)), windowEvents_(window), window_(window) {}
    int waitForEvent() override;
    CompletionNotifier completionNotifier() override;

private:
    enum class Stage { FirstPass, OpenWindow, Windowed, Headless };
    Stage stage_ = Stage::FirstPass;
    std::function<bool()> openWindow_;
    CompletionEvents completions_;
    WindowEvents windowEvents_;
    BrowserWindow& window_;          // not owned
    std::atomic<bool> windowOpen_{false};  // completions post to the window only once it exists
};

}  // namespace corvane

// The scheduler's events when it runs on the UI thread: a pass follows every UI
// message (the ticker's refreshes, page commands, and a wake-up posted by every
// finished request).
#pragma once

#include "run/download/scheduler_events.h"

namespace corvane {

struct BrowserWindow;

// The windowed form: one pumpMessage per wait; completions post a no-op call.
class WindowEvents final : public SchedulerEvents {
public:
    explicit WindowEvents(BrowserWindow& window) : window_(window) {}
    int waitForEvent() override;
    CompletionNotifier completionNotifier() override;

private:
    BrowserWindow& window_;  // not owned
};

}  // namespace corvane

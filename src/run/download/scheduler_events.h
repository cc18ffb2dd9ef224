// What wakes the download scheduler between passes: without a window, every
// finished request (here); with one, every UI message (run/progress/window_events.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "net/http_request.h"

namespace corvane {

class SchedulerEvents {
public:
    virtual ~SchedulerEvents() = default;
    // Blocks until something may have changed. -1: the user asked to quit.
    virtual int waitForEvent() = 0;
    // Handed to every request; called on a transfer thread once a result is
    // stored. Must stay valid until every request has been dropped.
    virtual CompletionNotifier completionNotifier() = 0;
};

// The form of a scheduler that does not serve a window: waits on a count of
// completions. The first wait returns at once, so the first pass can start
// requests. stop() (any thread) makes every later wait report a quit.
class CompletionEvents final : public SchedulerEvents {
public:
    int waitForEvent() override;
    CompletionNotifier completionNotifier() override;
    void stop();

private:
    std::mutex lock_;
    std::condition_variable signal_;
    std::uint64_t pending_ = 1;
    bool stopped_ = false;
};

}  // namespace corvane

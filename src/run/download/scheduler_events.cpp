/*
 * Turns finished requests into wake-ups through a count under a mutex, so a completion that lands
 * between two waits is kept for the next one.
 */
#include "run/download/scheduler_events.h"

namespace corvane {

int CompletionEvents::waitForEvent() {
    std::unique_lock<std::mutex> guard(lock_);
    signal_.wait(guard, [this] { return pending_ > 0 || stopped_; });
    // A stop wins over completions still pending.
    if (stopped_) return -1;
    // Takes the whole count at once: three completions before a wait cause one pass.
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

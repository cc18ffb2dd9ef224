// The UI thread's own queue of posted calls and quits. GLib's idle sources would
// run every ready call in one iteration, and in any nested iteration (a script
// evaluation waiting for its result); keeping the calls here lets pumpMessage
// run exactly one per step and nothing else run them at all. GLib only carries
// the wake-up.
#include <deque>
#include <mutex>

#include "window/host_gtk/gtk_host.h"

namespace corvane::gtkhost {
namespace {

class UiQueue {
public:
    void open(BrowserWindow& record) {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        record_ = &record;
        calls_.clear();
        quits_ = 0;
    }

    void close() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_ = false;
            calls_.clear();
            ++quits_;
        }
        wake();
    }

    bool post(UiCall call, void* argument) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!open_) return false;
            calls_.push_back({call, argument, record_});
        }
        wake();
        return true;
    }

    void postQuit() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++quits_;
        }
        wake();
    }

    std::optional<UiItem> take() {
        std::lock_guard<std::mutex> guard(lock_);
        if (!calls_.empty()) {
            UiItem item = calls_.front();
            calls_.pop_front();
            return item;
        }
        if (quits_ > 0) {
            --quits_;
            return UiItem{};
        }
        return std::nullopt;
    }

    bool isOpen() {
        std::lock_guard<std::mutex> guard(lock_);
        return open_;
    }

private:
    static gboolean onWake(gpointer data) {
        auto* self = static_cast<UiQueue*>(data);
        std::lock_guard<std::mutex> guard(self->wakeLock_);
        self->wakePending_ = false;
        return G_SOURCE_REMOVE;
    }

    // One idle source at a time is enough: the loop that waits looks at the
    // queue after every iteration. Attaching a source (unlike a bare context
    // wake-up) cannot be lost between that look and the next poll.
    void wake() {
        std::lock_guard<std::mutex> guard(wakeLock_);
        if (wakePending_) return;
        wakePending_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, onWake, this, nullptr);
    }

    std::mutex lock_;
    bool open_ = false;
    BrowserWindow* record_ = nullptr;
    std::deque<UiItem> calls_;
    std::uint64_t quits_ = 0;

    std::mutex wakeLock_;
    bool wakePending_ = false;
};

// Never destroyed: detached threads (the ticker) may still post while the
// process exits.
UiQueue& queue() {
    static UiQueue* instance = new UiQueue;
    return *instance;
}

}  // namespace

void openUiQueue(BrowserWindow& record) { queue().open(record); }
void closeUiQueue() { queue().close(); }
bool postUiCall(UiCall call, void* argument) { return queue().post(call, argument); }
void postUiQuit() { queue().postQuit(); }
std::optional<UiItem> takeUiItem() { return queue().take(); }
bool uiQueueOpen() { return queue().isOpen(); }

}  // namespace corvane::gtkhost

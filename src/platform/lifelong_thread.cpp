#include "platform/lifelong_thread.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::platform {

void startLifelongThread(std::function<void()> body) {
    // Never destroyed: destroying a thread that still runs ends the process,
    // and these run through the process's exit.
    static auto* const lock = new std::mutex;
    static auto* const threads = new std::vector<std::thread>;
    std::lock_guard<std::mutex> guard(*lock);
    threads->reserve(threads->size() + 1);  // a start never leaves a thread without its handle kept
    threads->emplace_back(std::move(body));
}

}  // namespace corvane::platform

// Bytes handed, in order, to work on a thread of its own (a hash the caller
// would otherwise run between its reads), so that the two take about the
// time of the slower, not of both. The caller's pieces are gathered into
// blocks, and at most a bounded amount waits: the caller then waits for the
// work rather than hold more bytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

class SideFeed {
public:
    using Work = std::function<void(const std::uint8_t* data, std::size_t size)>;

    // Starts the thread; throws when none can be had. `work` is not called on
    // the caller's thread, and whatever it touches is the feed's until
    // finish() has returned.
    SideFeed(Work work, std::size_t blockBytes, std::size_t waitingLimit);
    ~SideFeed();
    SideFeed(const SideFeed&) = delete;
    SideFeed& operator=(const SideFeed&) = delete;

    void put(const std::uint8_t* data, std::size_t size);
    // The rest goes over; returns once the work has taken every byte.
    void finish();

private:
    void hand();
    void run();

    const Work work_;
    const std::size_t blockBytes_;
    const std::size_t waitingLimit_;
    std::vector<std::uint8_t> block_;  // the caller's side: gathered before it goes over
    std::mutex lock_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::vector<std::uint8_t>> blocks_;
    std::size_t queued_ = 0;
    bool done_ = false;
    std::thread worker_;  // last: starts once everything above is made
};

}  // namespace corvane

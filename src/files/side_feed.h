// Bytes handed, in order, to work on threads of their own (hashes the caller
// would otherwise run between its reads), so that they take about the time of
// the slowest, not of all. The caller's pieces are gathered into blocks, each
// copied once whatever the number of works: every work reads the same block
// on its own thread. At most a bounded amount waits for the slowest work: the
// caller then waits for it rather than hold more bytes.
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

    // Starts a thread per work; throws when one cannot be had (the threads
    // already started are joined first). No work is called on the caller's
    // thread, and whatever one touches is the feed's until finish() has
    // returned.
    SideFeed(std::vector<Work> works, std::size_t blockBytes, std::size_t waitingLimit);
    SideFeed(Work work, std::size_t blockBytes, std::size_t waitingLimit);
    ~SideFeed();
    SideFeed(const SideFeed&) = delete;
    SideFeed& operator=(const SideFeed&) = delete;

    void put(const std::uint8_t* data, std::size_t size);
    // The rest goes over; returns once every work has taken every byte.
    void finish();

private:
    // A block and how many works have yet to read it.
    struct Block {
        std::vector<std::uint8_t> bytes;
        std::size_t readers = 0;
    };

    void hand();
    void run(std::size_t index);
    void stop();

    const std::vector<Work> works_;
    const std::size_t blockBytes_;
    const std::size_t waitingLimit_;
    std::vector<std::uint8_t> block_;  // the caller's side: gathered before it goes over
    std::mutex lock_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Block> blocks_;                      // handed over, not yet read by every work
    std::uint64_t firstBlock_ = 0;                  // the number, in handing order, of blocks_.front()
    std::vector<std::uint64_t> nextBlock_;          // per work: the number of the next block it reads
    std::vector<std::vector<std::uint8_t>> spare_;  // read by all: their memory goes to the next blocks
    std::size_t queued_ = 0;
    bool done_ = false;
    std::vector<std::thread> workers_;  // last: start once everything above is made
};

}  // namespace corvane

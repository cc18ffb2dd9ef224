#include "files/side_feed.h"

#include <algorithm>
#include <utility>

namespace corvane {

SideFeed::SideFeed(Work work, std::size_t blockBytes, std::size_t waitingLimit)
    : work_(std::move(work)), blockBytes_(blockBytes), waitingLimit_(waitingLimit), worker_([this] { run(); }) {}

SideFeed::~SideFeed() { finish(); }

void SideFeed::put(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (block_.capacity() < blockBytes_) block_.reserve(blockBytes_);
        const std::size_t piece = std::min(size, blockBytes_ - block_.size());
        block_.insert(block_.end(), data, data + piece);
        data += piece;
        size -= piece;
        if (block_.size() == blockBytes_) hand();
    }
}

void SideFeed::finish() {
    if (!worker_.joinable()) return;
    if (!block_.empty()) hand();
    {
        std::lock_guard<std::mutex> guard(lock_);
        done_ = true;
    }
    ready_.notify_one();
    worker_.join();
}

void SideFeed::hand() {
    std::vector<std::uint8_t> block = std::move(block_);
    block_.clear();
    std::unique_lock<std::mutex> guard(lock_);
    room_.wait(guard, [&] { return queued_ < waitingLimit_; });
    queued_ += block.size();
    blocks_.push_back(std::move(block));
    guard.unlock();
    ready_.notify_one();
}

void SideFeed::run() {
    for (;;) {
        std::vector<std::uint8_t> block;
        {
            std::unique_lock<std::mutex> guard(lock_);
            ready_.wait(guard, [&] { return !blocks_.empty() || done_; });
            if (blocks_.empty()) return;
            block = std::move(blocks_.front());
            blocks_.pop_front();
            queued_ -= block.size();
        }
        room_.notify_one();
        work_(block.data(), block.size());
    }
}

}  // namespace corvane

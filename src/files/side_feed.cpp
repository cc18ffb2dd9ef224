#include "files/side_feed.h"

#include <algorithm>
#include <utility>

namespace corvane {

SideFeed::SideFeed(std::vector<Work> works, std::size_t blockBytes, std::size_t waitingLimit)
    : works_(std::move(works)), blockBytes_(blockBytes), waitingLimit_(waitingLimit), nextBlock_(works_.size(), 0) {
    try {
        for (std::size_t i = 0; i < works_.size(); ++i) workers_.emplace_back([this, i] { run(i); });
    } catch (...) {
        stop();
        throw;
    }
}

SideFeed::SideFeed(Work work, std::size_t blockBytes, std::size_t waitingLimit)
    : SideFeed(std::vector<Work>{std::move(work)}, blockBytes, waitingLimit) {}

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
    if (workers_.empty()) return;
    if (!block_.empty()) hand();
    stop();
}

void SideFeed::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        done_ = true;
    }
    ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

void SideFeed::hand() {
    std::vector<std::uint8_t> bytes = std::move(block_);
    block_.clear();
    std::unique_lock<std::mutex> guard(lock_);
    room_.wait(guard, [&] { return queued_ < waitingLimit_; });
    queued_ += bytes.size();
    blocks_.push_back(Block{std::move(bytes), works_.size()});
    // The next block goes into the memory of one every work has read: no
    // allocation, and no fresh pages to fault in, per block.
    if (!spare_.empty()) {
        block_ = std::move(spare_.back());
        spare_.pop_back();
    }
    guard.unlock();
    ready_.notify_all();
}

void SideFeed::run(std::size_t index) {
    const std::size_t spareLimit = waitingLimit_ / std::max<std::size_t>(blockBytes_, 1) + 1;
    for (;;) {
        Block* block = nullptr;
        {
            std::unique_lock<std::mutex> guard(lock_);
            ready_.wait(guard, [&] { return nextBlock_[index] < firstBlock_ + blocks_.size() || done_; });
            if (nextBlock_[index] >= firstBlock_ + blocks_.size()) return;
            // Stays where it is until every work has read it (a deque moves no
            // element when another is added at its end).
            block = &blocks_[static_cast<std::size_t>(nextBlock_[index] - firstBlock_)];
        }
        works_[index](block->bytes.data(), block->bytes.size());
        bool freed = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++nextBlock_[index];
            --block->readers;
            while (!blocks_.empty() && blocks_.front().readers == 0) {
                std::vector<std::uint8_t>& bytes = blocks_.front().bytes;
                queued_ -= bytes.size();
                if (spare_.size() < spareLimit) {
                    bytes.clear();
                    spare_.push_back(std::move(bytes));
                }
                blocks_.pop_front();
                ++firstBlock_;
                freed = true;
            }
        }
        if (freed) room_.notify_one();
    }
}

}  // namespace corvane

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "files/side_feed.h"
#include "temp_dir.h"

namespace corvane {
namespace {

// Every work sees every byte, in order, whatever the pieces the caller hands
// over and however they fall on the blocks; a feed given nothing ends too.
TEST(SideFeed, EveryWorkReadsTheSameBytesInOrder) {
    constexpr std::size_t Block = 4096;
    const struct {
        std::size_t size;
        std::size_t piece;
        std::size_t works;
    } cases[] = {{0, 1, 2},      {1, 1, 1}, {Block, Block, 2}, {Block * 8, 1000, 3}, {Block * 8 + 1, Block * 3, 2},
                 {100000, 77, 2}};
    for (const auto& c : cases) {
        const std::string body = test::randomBytes(c.size, static_cast<std::uint32_t>(c.size + c.works));
        std::vector<std::string> seen(c.works);
        std::vector<SideFeed::Work> works;
        for (std::string& into : seen)
            works.emplace_back([&into](const std::uint8_t* data, std::size_t size) {
                into.append(reinterpret_cast<const char*>(data), size);
            });
        SideFeed feed(std::move(works), Block, Block * 2);
        for (std::size_t at = 0; at < body.size(); at += c.piece)
            feed.put(reinterpret_cast<const std::uint8_t*>(body.data()) + at, std::min(c.piece, body.size() - at));
        feed.finish();
        for (const std::string& one : seen) EXPECT_TRUE(one == body) << c.size << " in pieces of " << c.piece;
    }
}

// A slow work holds the caller back: what the caller has handed over runs at
// most the waiting limit (and the block being gathered, and the one being
// read) ahead of the slowest work, and the fast work no further ahead of it
// than the limit. Dropped without finish(), the feed still hands every byte.
TEST(SideFeed, TheCallerWaitsForTheSlowestWork) {
    constexpr std::int64_t Block = 1024;
    constexpr std::int64_t Limit = Block * 3;
    constexpr std::int64_t Blocks = 64;
    // Signed: the slow work may be ahead of the fast one for a moment.
    std::atomic<std::int64_t> given{0};
    std::atomic<std::int64_t> slowRead{0};
    std::atomic<std::int64_t> fastRead{0};
    std::atomic<std::int64_t> farthestAhead{0};
    std::atomic<std::int64_t> fastFarthestAhead{0};
    const auto note = [](std::atomic<std::int64_t>& farthest, std::int64_t ahead) {
        std::int64_t seen = farthest.load();
        while (ahead > seen && !farthest.compare_exchange_weak(seen, ahead)) {}
    };
    {
        std::vector<SideFeed::Work> works;
        works.emplace_back([&](const std::uint8_t*, std::size_t size) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            note(farthestAhead, given.load() - slowRead.load());
            slowRead += static_cast<std::int64_t>(size);
        });
        works.emplace_back([&](const std::uint8_t*, std::size_t size) {
            fastRead += static_cast<std::int64_t>(size);
            note(fastFarthestAhead, fastRead.load() - slowRead.load());
        });
        SideFeed feed(std::move(works), static_cast<std::size_t>(Block), static_cast<std::size_t>(Limit));
        const std::vector<std::uint8_t> piece(static_cast<std::size_t>(Block), 7);
        for (std::int64_t i = 0; i < Blocks; ++i) {
            feed.put(piece.data(), piece.size());
            given += static_cast<std::int64_t>(piece.size());
        }
    }
    EXPECT_EQ(slowRead.load(), Blocks * Block);
    EXPECT_EQ(fastRead.load(), Blocks * Block);
    EXPECT_LE(farthestAhead.load(), Limit + 2 * Block);
    EXPECT_LE(fastFarthestAhead.load(), Limit + Block);
}

}  // namespace
}  // namespace corvane

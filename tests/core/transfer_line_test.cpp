#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "run/progress/transfer_line.h"

namespace corvane {
namespace {

constexpr std::int64_t KB = 1024;
constexpr std::int64_t MB = 1024 * KB;
constexpr std::int64_t GB = 1024 * MB;

TEST(TransferLine, ByteCounts) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {-5, "0 B"},  // a reader between two counters may see a little below zero
        {0, "0 B"},
        {1, "1 B"},
        {999, "999 B"},
        {1000, "1.0 KB"},  // never four digits
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {99 * KB + 972, "99.9 KB"},
        {99 * KB + 1000, "100 KB"},  // 99.98 rounds to 100: no decimal from there on
        {512 * KB, "512 KB"},
        {MB - 1, "1.0 MB"},
        {24 * MB + MB / 2, "24.5 MB"},
        {512 * MB, "512 MB"},
        {1023 * MB + 1000 * KB, "1.0 GB"},
        {GB + GB / 5, "1.2 GB"},
        {3 * GB + 2 * GB / 5, "3.4 GB"},
        {2048 * GB, "2048 GB"},  // the largest unit
    };
    for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes;
}

TEST(TransferLine, Speeds) {
    const struct {
        std::optional<double> rate;
        const char* text;
    } cases[] = {
        {std::nullopt, ""},  // not measured yet
        {0.0, "0 B/s"},
        {-3.0, "0 B/s"},
        {512.4, "512 B/s"},
        {24.5 * MB, "24.5 MB/s"},
        {1.0e30, "8381903172 GB/s"},  // absurd, yet text
    };
    for (const auto& c : cases) EXPECT_EQ(formatSpeed(c.rate), c.text) << c.rate.value_or(-1);
}

TEST(TransferLine, TimesLeft) {
    const struct {
        std::int64_t bytesLeft;
        std::optional<double> rate;
        const char* text;
    } cases[] = {
        {MB, std::nullopt, ""},  // speed not known yet
        {MB, 0.0, ""},           // a standstill tells no time
        {0, double(MB), ""},     // nothing left
        {-10, double(MB), ""},   // more arrived than listed
        {1, double(MB), "about 1 s left"},
        {45 * MB, double(MB), "about 45 s left"},
        {59 * MB, double(MB), "about 59 s left"},
        {60 * MB, double(MB), "about 1 min left"},
        {119 * MB, double(MB), "about 2 min left"},
        {2 * 60 * MB, double(MB), "about 2 min left"},
        {59 * 60 * MB, double(MB), "about 59 min left"},
        {3570 * MB, double(MB), "about 1 h left"},  // 59.5 min
        {80 * 60 * MB, double(MB), "about 1 h 20 min left"},
        {3 * 3600 * MB, double(MB), "about 3 h left"},
        {GB, 1.0, "about 298261 h 37 min left"},
        {std::int64_t(1) << 62, 1.0e-9, "about 833333 h 20 min left"},  // held to about a century
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatTimeLeft(c.bytesLeft, c.rate), c.text) << c.bytesLeft << " at " << c.rate.value_or(-1);
    }
}

TEST(TransferLine, PartsShownForWhatIsKnown) {
    const struct {
        TransferFigures figures;
        const char* bytes;
        const char* speed;
        const char* timeLeft;
    } cases[] = {
        {{GB + GB / 5, 3 * GB + 2 * GB / 5, 24.5 * MB}, "1.2 GB of 3.4 GB", "24.5 MB/s", "about 2 min left"},
        {{0, 3 * GB, std::nullopt}, "0 B of 3.0 GB", "", ""},
        {{5 * MB, std::nullopt, double(MB)}, "5.0 MB", "1.0 MB/s", ""},  // no total: no time left
        {{5 * MB, std::nullopt, std::nullopt}, "5.0 MB", "", ""},
        {{3 * GB, 3 * GB, 0.0}, "3.0 GB of 3.0 GB", "0 B/s", ""},
        // A patch: the total is what is fetched, and the line says what was not.
        {{MB, 4 * MB, double(MB), 2 * GB}, "1.0 MB of 4.0 MB (2.0 GB reused)", "1.0 MB/s", "about 3 s left"},
    };
    for (const auto& c : cases) {
        const TransferLine line = transferLine(c.figures);
        EXPECT_EQ(line.bytes, c.bytes);
        EXPECT_EQ(line.speed, c.speed) << c.bytes;
        EXPECT_EQ(line.timeLeft, c.timeLeft) << c.bytes;
    }
}

}  // namespace
}  // namespace corvane

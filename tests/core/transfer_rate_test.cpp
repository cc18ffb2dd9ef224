#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "run/progress/transfer_rate.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;

// Samples every 100 ms, as the ticker's refreshes take them.
struct Sample {
    int atMs;
    std::int64_t arrived;
};

std::optional<double> rateAfter(const std::vector<Sample>& samples) {
    TransferRate rate;
    const TransferRate::Clock::time_point start{};
    for (const Sample& s : samples) rate.sample(start + milliseconds(s.atMs), s.arrived);
    return rate.bytesPerSecond();
}

std::vector<Sample> steady(int fromMs, int toMs, double bytesPerSecond, std::int64_t base = 0) {
    std::vector<Sample> samples;
    for (int t = fromMs; t <= toMs; t += 100) {
        samples.push_back({t, base + static_cast<std::int64_t>(bytesPerSecond * (t - fromMs) / 1000)});
    }
    return samples;
}

TEST(TransferRate, KnownAfterASecondOverTheLastThree) {
    EXPECT_EQ(rateAfter({}), std::nullopt);
    EXPECT_EQ(rateAfter({{0, 0}}), std::nullopt);
    EXPECT_EQ(rateAfter(steady(0, 900, 1000)), std::nullopt);  // less than a second of samples
    EXPECT_DOUBLE_EQ(*rateAfter(steady(0, 1000, 1000)), 1000);
    EXPECT_DOUBLE_EQ(*rateAfter(steady(0, 10000, 5000)), 5000);
    EXPECT_DOUBLE_EQ(*rateAfter(steady(0, 2000, 0)), 0);  // waiting for the first bytes

    // A change of speed shows fully once it is three seconds old: nothing of
    // the first ten seconds at 1 MB/s is left in the figure.
    std::vector<Sample> change = steady(0, 10000, 1e6);
    for (const Sample& s : steady(10100, 13000, 1e3, 10'000'000 + 100)) change.push_back(s);
    EXPECT_NEAR(*rateAfter(change), 1e3, 50);

    // A pause between refreshes (a busy window) is measured across.
    EXPECT_DOUBLE_EQ(*rateAfter({{0, 0}, {5000, 10000}}), 2000);
}

}  // namespace
}  // namespace corvane

// The download speed over the last few seconds, from samples of the arrived
// byte count that the refreshes take ten times a second. Pure: the caller
// passes the clock's readings, so tests drive it without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace corvane {

class TransferRate {
public:
    using Clock = std::chrono::steady_clock;

    // Long enough to smooth the bursts of twelve transfers, short enough to
    // follow a change of line speed within a few seconds.
    static constexpr std::chrono::milliseconds Window{3000};
    // Less than this between the oldest and newest sample is too little to
    // call a speed: the line shows none yet.
    static constexpr std::chrono::milliseconds ShortestSpan{1000};

    // Notes how many bytes had arrived at the given moment (never fewer than
    // at an earlier one). Never throws but for allocation.
    void sample(Clock::time_point at, std::int64_t arrivedBytes);

    // Bytes per second between the oldest sample still inside the window and
    // the newest; nullopt while the samples span less than ShortestSpan.
    std::optional<double> bytesPerSecond() const;

private:
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

}  // namespace corvane

#include "run/progress/transfer_rate.h"

namespace corvane {

void TransferRate::sample(Clock::time_point at, std::int64_t arrivedBytes) {
    samples_.emplace_back(at, arrivedBytes);
    // The oldest sample kept is the last one at least a window old, so the span
    // measured is a whole window once there is one.
    while (samples_.size() > 2 && at - samples_[1].first >= Window) samples_.pop_front();
}

std::optional<double> TransferRate::bytesPerSecond() const {
    if (samples_.size() < 2) return std::nullopt;
    const auto span = samples_.back().first - samples_.front().first;
    if (span < ShortestSpan) return std::nullopt;
    const double seconds = std::chrono::duration<double>(span).count();
    return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
}

}  // namespace corvane

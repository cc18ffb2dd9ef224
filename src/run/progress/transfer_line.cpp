#include "run/progress/transfer_line.h"

#include <algorithm>
#include <cmath>

namespace corvane {
namespace {

constexpr const char* Units[] = {"B", "KB", "MB", "GB"};
constexpr int UnitCount = sizeof Units / sizeof Units[0];

}  // namespace

std::string formatByteCount(std::int64_t bytes) {
    if (bytes < 1000) return std::to_string(std::max<std::int64_t>(bytes, 0)) + " B";
    // The unit is the first in which the number, once rounded, stays below
    // 1000: 1000 bytes is "1.0 KB", never "1000 B"; 1023.99 MB is "1.0 GB".
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (unit + 1 < UnitCount && std::round(value * 10) >= 9995) {
        value /= 1024;
        ++unit;
    }
    // Integer arithmetic for the decimal: the host may have set a locale whose
    // decimal mark is a comma.
    const long long tenths = std::llround(value * 10);
    if (tenths >= 1000) return std::to_string(std::llround(value)) + " " + Units[unit];
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + Units[unit];
}

std::string formatSpeed(std::optional<double> bytesPerSecond) {
    if (!bytesPerSecond) return "";
    // A rate beyond 64 bits is no rate; clamped so the conversion is defined.
    const double rate = std::min(std::max(*bytesPerSecond, 0.0), 9.0e18);
    return formatByteCount(std::llround(rate)) + "/s";
}

std::string formatTimeLeft(std::int64_t bytesLeft, std::optional<double> bytesPerSecond) {
    if (!bytesPerSecond || !(*bytesPerSecond > 0) || bytesLeft <= 0) return "";
    // Clamped to about a century, so that the conversions below are defined
    // for a speed of a few bytes a second.
    const double seconds = std::min(static_cast<double>(bytesLeft) / *bytesPerSecond, 3.0e9);
    const long long wholeSeconds = std::max(1LL, std::llround(seconds));
    if (wholeSeconds < 60) return "about " + std::to_string(wholeSeconds) + " s left";
    const long long minutes = std::llround(seconds / 60);
    if (minutes < 60) return "about " + std::to_string(minutes) + " min left";
    const std::string hours = "about " + std::to_string(minutes / 60) + " h";
    if (minutes % 60 == 0) return hours + " left";
    return hours + " " + std::to_string(minutes % 60) + " min left";
}

TransferLine transferLine(const TransferFigures& figures) {
    TransferLine line;
    line.bytes = formatByteCount(figures.receivedBytes);
    if (figures.totalBytes) {
        line.bytes += " of " + formatByteCount(*figures.totalBytes);
        line.timeLeft = formatTimeLeft(*figures.totalBytes - figures.receivedBytes, figures.bytesPerSecond);
    }
    if (figures.reusedBytes > 0) line.bytes += " (" + formatByteCount(figures.reusedBytes) + " reused)";
    line.speed = formatSpeed(figures.bytesPerSecond);
    return line;
}

}  // namespace corvane

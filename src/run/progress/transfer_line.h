// The texts of the line beneath the progress bar: bytes received (of bytes to
// download, when that is known), speed, and time left. Pure functions of the
// figures, so every case is checked in a table.
//
// Units are binary (1 KB = 1024 bytes) with the short names Windows shows in
// its own file dialogs, which is what players compare the numbers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// "0 B" .. "999 B", then one decimal below 100 ("1.5 KB", "24.5 MB") and
// none from 100 on ("512 MB"), up to GB ("3.4 GB", "2048 GB"). Below zero is
// taken as zero. Independent of the process's locale. Never throws but for
// allocation.
std::string formatByteCount(std::int64_t bytes);

// formatByteCount of the bytes per second, followed by "/s"; "" for no speed.
std::string formatSpeed(std::optional<double> bytesPerSecond);

// "about 45 s left", "about 2 min left", "about 1 h 20 min left",
// "about 3 h left"; "" when the time cannot be told (no speed, a standstill)
// or nothing is left.
std::string formatTimeLeft(std::int64_t bytesLeft, std::optional<double> bytesPerSecond);

struct TransferFigures {
    std::int64_t receivedBytes = 0;
    std::optional<std::int64_t> totalBytes;  // nullopt: not known (yet)
    std::optional<double> bytesPerSecond;    // nullopt: not measured yet
    std::int64_t reusedBytes = 0;            // taken from files already on disk instead
};

struct TransferLine {
    std::string bytes;     // "1.2 GB of 3.4 GB", or "1.2 GB" without a total; then " (2.1 GB reused)"
    std::string speed;     // "24.5 MB/s", or ""
    std::string timeLeft;  // "about 2 min left", or "" (also without a total)
};

TransferLine transferLine(const TransferFigures& figures);

}  // namespace corvane

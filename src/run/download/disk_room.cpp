/*
 * Estimates the downloads' disk need in one walk over the set, in signed arithmetic because
 * replaced files can free more than the new bodies take.
 */
#include "run/download/disk_room.h"

#include <algorithm>
#include <limits>

#include "run/progress/transfer_line.h"

namespace corvane {
namespace {

// Listed sizes have at most eighteen digits; sums stay far below the limit.
std::int64_t asSigned(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max() / 4));
}

}  // namespace

std::optional<std::uint64_t> bytesNeededOnDisk(const DownloadSet& downloadSet, const ListedSizes& sizes,
                                               const BytesOnDiskLookup& onDisk) {
    std::int64_t written = 0;
    std::int64_t released = 0;
    std::int64_t largest = 0;
    for (const auto& [path, url] : downloadSet) {
        const auto size = sizes.find(path);
        if (size == sizes.end()) return std::nullopt;
        const BytesOnDisk there = onDisk(path);
        // A spool larger than the listed size counts as a body of 0, not as negative space.
        const std::int64_t body = std::max<std::int64_t>(0, size->second - asSigned(there.spool));
        written += body;
        released += asSigned(there.file);
        largest = std::max(largest, body);
    }
    // Bodies of 100 and 50 replacing files of 80 and 60 net only 10, so the largest body, 100,
    // decides; being at least 0, it also keeps a negative out of the cast.
    return static_cast<std::uint64_t>(std::max(largest, written - released));
}

std::string notEnoughRoomText(std::uint64_t needed, std::uint64_t available) {
    // The min below stops the unsigned shortfall from wrapping when available exceeds needed.
    return "not enough free space on the disk of the game folder: the update needs " +
           formatByteCount(asSigned(needed)) + " and " + formatByteCount(asSigned(available)) + " is free. Free up " +
           formatByteCount(asSigned(needed - std::min(needed, available))) + " and start the game again.";
}

}  // namespace corvane

#include "run/download/disk_room.h"

#include <algorithm>
#include <limits>

#include "run/progress/transfer_line.h"

namespace corvane {
namespace {

constexpr std::uint64_t Most = std::numeric_limits<std::uint64_t>::max();

// Sizes come from the manifest and from what stands on the disk, either of
// which a hostile party may make huge: the sums stop at the largest figure
// instead of wrapping into a small one.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return b > Most - a ? Most : a + b; }

std::int64_t asSigned(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::optional<std::uint64_t> bytesNeededOnDisk(const DownloadSet& downloadSet, const ListedSizes& sizes,
                                               const BytesOnDiskLookup& onDisk) {
    std::uint64_t written = 0;
    std::uint64_t released = 0;
    std::uint64_t largest = 0;
    for (const std::string& path : downloadSet) {
        const auto size = sizes.find(path);
        if (size == sizes.end() || size->second < 0) return std::nullopt;
        const BytesOnDisk there = onDisk(path);
        const auto listed = static_cast<std::uint64_t>(size->second);
        const std::uint64_t body = listed - std::min(listed, there.spool);
        written = saturatingAdd(written, body);
        released = saturatingAdd(released, there.file);
        largest = std::max(largest, body);
    }
    // Saturated, the written figure is at least what the volume can hold,
    // whatever the files give back: the verdict stays "not enough".
    const std::uint64_t net = written == Most ? Most : written - std::min(written, released);
    return std::max(largest, net);
}

std::string notEnoughRoomText(std::uint64_t needed, std::uint64_t available) {
    // The min below stops the unsigned shortfall from wrapping when available exceeds needed.
    return "not enough free space on the disk of the game folder: the update needs " +
           formatByteCount(asSigned(needed)) + " and " + formatByteCount(asSigned(available)) + " is free. Free up " +
           formatByteCount(asSigned(needed - std::min(needed, available))) + " and start the game again.";
}

}  // namespace corvane

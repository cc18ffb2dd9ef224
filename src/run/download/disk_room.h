// Room on the disk before the first download: what the download set will take
// of the install folder's volume, from the sizes the manifest lists, and the
// text a player reads when there is not enough.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "files/file_entry.h"

namespace corvane {

// What a download-set path holds on the disk now, in bytes.
struct BytesOnDisk {
    std::uint64_t file = 0;   // the file the body replaces (0: none there)
    std::uint64_t spool = 0;  // a spool left for resuming, which the body continues
};
using BytesOnDiskLookup = std::function<BytesOnDisk(const std::string& downloadKey)>;

// The free space the downloads need at least: every body's listed size less
// what its spool already holds, less what the replaced files give back once
// the new ones are in place; and never less than the largest single body,
// whose spool stands beside the old file until it is renamed over it. Bodies
// are installed one after another, so a figure above this is not needed, and
// one below it is never enough. Nothing when a path lists no size: the run
// cannot tell. Never throws but for allocation.
std::optional<std::uint64_t> bytesNeededOnDisk(const DownloadSet& downloadSet, const ListedSizes& sizes,
                                               const BytesOnDiskLookup& onDisk);

// The "Fail" text for a volume that is too small: what is needed and what is
// free, in the units the system's own file dialogs use.
std::string notEnoughRoomText(std::uint64_t needed, std::uint64_t available);

}  // namespace corvane

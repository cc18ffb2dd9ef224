// A delta of the second kind: bsdiff's, for a rebuilt executable whose code
// and addresses shifted everywhere. The new file is made from records, each
// a seek in the old file, a run of bytes added to the old file's bytes from
// there (their differences), and a run of new bytes (the extra block).
//
// Layout: a 48-byte head, then four zstd frames, each one block:
//   "CORVBSD1", the new file's size, and the packed sizes of the control,
//   runs, changed bytes and extra blocks (unsigned 64-bit little-endian each);
//   control: records of three 64-bit little-endian numbers: the seek
//   (magnitude, top bit the sign), relative to where the previous record's
//   added run ended in the old file (the old file's start for the first),
//   the added run's length and the extra run's length;
//   runs and changed bytes: the added runs' differences, one after another,
//   as pairs of varints (LEB128: a run of zero differences, then a run of
//   changed ones) and the changed bytes themselves. Most differences of a
//   rebuild are zero: apart, both parts pack a sixteenth smaller than the
//   differences whole (measured on a 70 MB library's).
// A zstd frame starts with other bytes, so the first bytes tell the kinds
// apart under one file name and one entry attribute.
//
// Applying reads the spooled delta through four cursors, one per block, and
// the old file at the records' positions; it writes the new bytes in order.
// Memory: four decoders of at most 2^BsdiffWindowLog bytes of window each,
// and their buffers; the old file is never held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "patch/zstd_unpack.h"

namespace corvane {

inline constexpr char BsdiffMagic[] = "CORVBSD1";
inline constexpr std::size_t BsdiffMagicBytes = 8;
inline constexpr std::size_t BsdiffHeadBytes = 48;
inline constexpr std::size_t BsdiffRecordBytes = 24;
// The largest window a block's frame may ask for: the tool compresses each
// block with at most this window.
inline constexpr int BsdiffWindowLog = 24;

// Reads exactly `size` bytes at `offset`; false when they cannot all be read.
using ReadAt = std::function<bool(std::uint64_t offset, char* data, std::size_t size)>;

struct BsdiffSources {
    ReadAt delta;  // the whole delta, already checked against its digests
    std::uint64_t deltaSize = 0;
    ReadAt old;  // the old file, through the handle verification judged
    std::uint64_t oldSize = 0;
};

// True when the first bytes of a delta say it is of this kind.
bool isBsdiffDelta(const char* first, std::size_t size);

// Writes the new file, exactly newSize bytes, to `write`. Refused (false, and
// `why` in the run log's words) when a record would read outside the old
// file or write past newSize, makes no progress, or when a block is cut
// short, corrupt or longer than its records use. Never throws (apart from
// allocation).
bool applyBsdiff(const BsdiffSources& sources, std::uint64_t newSize, const UnpackedWriter& write,
                 const std::atomic<bool>& cancelled, std::string& why);

}  // namespace corvane

// The compressed copy and the deltas the tool writes beside a release file:
// FILE.corvane-zst when zstd shrinks the file by a worthwhile margin, and
// FILE.<old MD5>.corvane-delta for each earlier version of it in the folders
// of earlier releases (--previous), when the delta is smaller than what the
// updater would fetch without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "file_digests.h"
#include "files/packed_ways.h"
#include "release_scan.h"

namespace corvane::tools {

struct PackSettings {
    bool compress = true;
    int level = 19;                               // zstd's level, for copies and deltas alike
    std::vector<std::filesystem::path> previous;  // folders of earlier releases, newest first
};

struct PackedOutputs {
    PackedCopy compressed;  // not usable: none written
    std::vector<DeltaCopy> deltas;
};

// Writes the copies beside the file (atomically) and says what was written.
// A copy is kept only when it is at least a tenth and 512 bytes smaller than
// what it would replace: the plain file for the compressed copy, the
// compressed copy (or the plain file) for a delta. Reproducible: the same
// inputs give the same bytes. Throws std::runtime_error naming the file when
// something cannot be read, std::system_error when a copy cannot be written.
PackedOutputs writePackedCopies(const ReleaseFile& file, const FileDigests& digests, const PackSettings& settings);

}  // namespace corvane::tools

// Digests of many files at once, one worker per core.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file_digests.h"
#include "release_scan.h"

namespace corvane::tools {

struct DigestProgress {
    std::size_t filesDone = 0;
    std::size_t filesTotal = 0;
    std::uintmax_t bytesDone = 0;
    std::uintmax_t bytesTotal = 0;
};

// The digests of every file, in the order given, on `workers` threads (0: one
// per core). `report` is called on the
// calling thread about every `reportEveryMs` while the work runs. Throws
// std::runtime_error naming the first file that could not be read; the other
// workers stop at their next file.
std::vector<FileDigests> computeDigests(const std::vector<ReleaseFile>& files, unsigned workers,
                                        const std::function<void(const DigestProgress&)>& report,
                                        unsigned reportEveryMs = 200, const ChunkSettings& chunking = {},
                                        bool lookForShrink = false);

}  // namespace corvane::tools

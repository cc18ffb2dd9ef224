// An old copy's chunks, cut by verification in the same read that hashed it:
// a file that lists a chunk index and that the record does not vouch for is
// most likely stale, and its patch would otherwise read the whole file again
// only to cut it. The stamp is that of the handle that read it: a patch uses
// the chunks only while the file it opens has that stamp, and cuts it afresh
// otherwise (or when its index was made with other parameters).
#pragma once

#include <cstdint>
#include <vector>

#include "files/chunk_index.h"
#include "platform/platform.h"

namespace corvane {

struct OldCutChunk {
    ChunkHash hash{};
    std::uint32_t length = 0;
    std::uint64_t offset = 0;
};

struct OldCut {
    ChunkParams params;
    platform::FileStamp stamp;
    std::vector<OldCutChunk> chunks;  // in file order, covering it whole
};

}  // namespace corvane

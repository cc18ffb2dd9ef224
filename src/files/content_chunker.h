// Content-defined chunking: where a file is cut into chunks, decided by a gear
// hash over the bytes themselves (in the manner of FastCDC), so that bytes
// inserted or removed move only the cuts around them, and the same bytes always
// give the same chunks. Used by updater-manifest to make a file's chunk index
// and by the updater to find which chunks an old copy of the file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "files/chunk_index.h"

namespace corvane {

// The length of the chunk that starts at data[0]. available is what the
// caller holds from there: at least params.maxSize bytes, unless the stream
// ends within them (then all of them, and the cut falls at or before its end).
// Never below params.minSize unless the stream ends first; never above
// params.maxSize. Never throws.
std::size_t findChunkCut(const std::uint8_t* data, std::size_t available, const ChunkParams& params);

// The mean length of findChunkCut's chunks over bytes that look random (as
// compressed game data does): what a file's chunk count is guessed from
// before it is cut. Never throws.
double meanChunkLength(const ChunkParams& params);

// The first ChunkHashBytes of the SHA-256 of a chunk. Never throws.
ChunkHash hashChunk(const std::uint8_t* data, std::size_t length);

// The hint of one block for a version 2 index: the low 32 bits of its XXH64.
// Weak on purpose: it only points a patch at blocks that may be reused, and
// the chunk hash checks them. Never throws.
std::uint32_t chunkHint(const std::uint8_t* data, std::size_t length);

// The hints of a stream fed in pieces of any size: one per block of
// blockSize bytes from the stream's start, the last block shorter if the
// stream ends within it.
class ChunkHintMaker {
public:
    explicit ChunkHintMaker(std::uint32_t blockSize);
    void update(const std::uint8_t* data, std::size_t size);
    // The hints, the partial last block included. Call once.
    std::vector<std::uint32_t> finish();

private:
    std::uint32_t blockSize_;
    std::vector<std::uint8_t> block_;
    std::vector<std::uint32_t> hints_;
};

// Called for every chunk in order, with its offset in the stream.
using ChunkVisitor = std::function<void(std::uint64_t offset, std::uint32_t length, const ChunkHash& hash)>;

// Reads the file from its current position to its end, cuts it, hashes each
// chunk and hands it to visit; also feeds every byte to observe, when given
// (a whole-file digest computed in the same read). False when a read fails.
// Never reads more than limit bytes: a file that grows while it is read is
// cut only as far as the caller meant to read it. The buffer it reads through
// is a few MiB at most, whatever the file's size. Exceptions of visit and
// observe propagate.
bool chunkStream(std::FILE* file, const ChunkParams& params, const ChunkVisitor& visit,
                 const std::function<void(const std::uint8_t*, std::size_t)>& observe = {},
                 std::uint64_t limit = ~std::uint64_t{0});

// The index of a whole file read through chunkStream; nullopt when a read fails.
std::optional<ChunkIndex> indexStream(std::FILE* file, const ChunkParams& params,
                                      const std::function<void(const std::uint8_t*, std::size_t)>& observe = {});

}  // namespace corvane

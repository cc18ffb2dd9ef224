// The chunk index published beside a large release file (<path>.corvane-chunks):
// how the file was cut into content-defined chunks and, for each chunk, its
// length and the start of its SHA-256. The updater uses it to fetch only the
// chunks an old copy of the file lacks; the whole-file digest still decides
// whether the result is installed, so a chunk hash only has to find candidates
// and catch a bad range early.
//
// Layout, little-endian: the 8 bytes "CVCHUNKS", a 32-bit format version (1
// or 2), the 32-bit minimum, average and maximum chunk sizes, the 64-bit file
// size, the 64-bit chunk count, in version 2 the 32-bit hint block size, then
// per chunk a 32-bit length and ChunkHashBytes of hash. That much is the index
// the manifest's chunks attribute vouches for (its SHA-256).
//
// Version 2 goes on with hints, which nothing vouches for: for every block of
// the file at a multiple of the hint block size, the ChunkHintBytes of
// chunkHint (little-endian) of its bytes (the last block may be shorter). A
// patch fetches only the hints of the chunks it lacks, with Range requests, to
// find which blocks of a chunk overwritten in place really changed; the
// chunk's hash checks whatever they led to, so a wrong hint costs bytes, never
// a wrong file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// 96 bits: a false match between two chunks is then as likely as guessing a
// 96-bit key, and even one would only send the patch to a whole download (the
// whole-file digest decides). Fewer bytes per chunk keep the index, which every
// patch fetches, small.
inline constexpr std::size_t ChunkHashBytes = 12;
using ChunkHash = std::array<std::uint8_t, ChunkHashBytes>;

struct ChunkParams {
    std::uint32_t minSize = 0;
    std::uint32_t averageSize = 0;  // a power of two
    std::uint32_t maxSize = 0;
};

// The parameters updater-manifest publishes with unless told otherwise; see
// docs/studio.md for the measurements behind the average.
ChunkParams defaultChunkParams();
// The hint block size updater-manifest publishes with unless told otherwise
// (or the minimum chunk size, when that is smaller); see docs/studio.md.
inline constexpr std::uint32_t DefaultHintBlock = 2048;

// Parameters for an average size: minimum a quarter of it, maximum four times.
ChunkParams chunkParamsForAverage(std::uint32_t averageSize);
// Whether the parameters can be used: average a power of two from 1 KiB to
// 4 MiB, 64 <= minimum <= average <= maximum <= 16 MiB.
bool isUsableChunkParams(const ChunkParams& params);

struct ChunkEntry {
    std::uint32_t length = 0;
    ChunkHash hash{};
};

struct ChunkIndex {
    ChunkParams params;
    std::uint64_t fileSize = 0;
    std::vector<ChunkEntry> chunks;
    // The hint block size (a power of two from 256 to params.minSize); 0 for
    // an index without hints, written as version 1.
    std::uint32_t hintBlock = 0;
};

inline constexpr std::size_t ChunkIndexHeaderBytes = 8 + 4 + 3 * 4 + 8 + 8;
inline constexpr std::size_t ChunkIndexHintedHeaderBytes = ChunkIndexHeaderBytes + 4;
inline constexpr std::size_t ChunkHintBytes = 4;
inline constexpr std::size_t ChunkIndexEntryBytes = 4 + ChunkHashBytes;
// The largest index the updater reads: enough for a 32 GiB file at the
// default parameters' minimum chunk size, and a bound on what a hostile
// server can make it hold.
inline constexpr std::size_t ChunkIndexByteLimit = 48u << 20;

// The index's bytes, without hints: version 1 when index.hintBlock is 0, else
// version 2. Never throws (apart from allocation).
std::string serializeChunkIndex(const ChunkIndex& index);

// The hint section that follows a version 2 index: the hints in order.
// Never throws (apart from allocation).
std::string serializeChunkHints(const std::vector<std::uint32_t>& hints);

// How many hints a version 2 index's file has: one per hint block.
std::uint64_t chunkHintCount(const ChunkIndex& index);

// The length of the vouched index that starts with these bytes (at least its
// header): header and entries, where a version 2 file's hints begin. nullopt
// when the start is too short to tell, or not an index's, or the length would
// pass ChunkIndexByteLimit. Never throws.
std::optional<std::size_t> chunkIndexLength(const std::string& start);

// Reads an index (without hints), checking everything: the magic, the
// version, usable parameters, a usable hint block size (version 2), the exact length for the chunk count, every length
// within the parameters (each but the last at least the minimum, none above the maximum, none zero), the lengths adding
// up to the file size, and the size at most ChunkIndexByteLimit. nullopt for anything else. Never throws (apart from
// allocation).
std::optional<ChunkIndex> parseChunkIndex(const std::string& bytes);

}  // namespace corvane

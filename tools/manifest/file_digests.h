// The two digests and the size a manifest gives for a release file, from one
// read of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "files/chunk_index.h"

namespace corvane::tools {

struct FileDigests {
    std::string md5;         // 32 lower-case hexadecimal characters: the hash attribute
    std::string sha256;      // 64 lower-case hexadecimal characters: the sha256 attribute
    std::uint64_t size = 0;  // the bytes both digests cover: the size attribute
    std::string chunks;      // SHA-256 (hex) of the chunk index written beside it; empty: none
    // Its first bytes shrink at zstd's fastest level: a compressed copy is
    // worth trying (packed_copies.h). Judged on the digests' own read.
    bool mayShrink = false;
};

// Whether the first bytes of a file (up to 64 KiB are looked at) shrink by a
// twentieth at zstd's fastest level. Never throws (apart from allocation).
bool firstBytesShrink(const unsigned char* data, std::size_t size);

// Which files get a chunk index, and how they are cut.
struct ChunkSettings {
    std::uint64_t threshold = 0;  // files of at least this size; 0: none
    ChunkParams params = defaultChunkParams();
    // The hint block size (a power of two of at least 256; at most the
    // minimum chunk size is used); 0: an index without hints (version 1).
    std::uint32_t hintBlock = DefaultHintBlock;
};

// Reads the file once and feeds both digests and, for a file of at least the
// chunk threshold, the chunker: its index is then written beside it
// (FILE.corvane-chunks, atomically). Throws std::runtime_error naming the file
// when it cannot be opened or read, std::system_error when the index cannot be
// written.
// With lookForShrink, mayShrink is judged too.
FileDigests computeFileDigests(const std::filesystem::path& file, const ChunkSettings& chunking = {},
                               bool lookForShrink = false);

}  // namespace corvane::tools

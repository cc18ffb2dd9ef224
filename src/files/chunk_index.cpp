/*
 * Turns a chunk index into its little-endian bytes and back, and works out how far an index
 * reaches and how many hints belong to it. Writing appends the fields in order while reading takes
 * them at fixed offsets, so the two sides and the header size constants must change together.
 * chunkIndexLength can answer from the header alone; parseChunkIndex wants exactly the index and
 * validates it before returning it.
 */
#include "files/chunk_index.h"

#include <cstring>

namespace corvane {
namespace {

constexpr char Magic[8] = {'C', 'V', 'C', 'H', 'U', 'N', 'K', 'S'};
constexpr std::uint32_t PlainVersion = 1;
constexpr std::uint32_t HintedVersion = 2;

void put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The caller must have checked that offset + width lies within bytes. Going through unsigned char
// keeps a byte such as 0xff from being sign-extended over the higher bits.
std::uint64_t get(const std::string& bytes, std::size_t offset, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return value;
}

// Subtracting one flips the lowest set bit and those below it, so the AND is zero only for a
// single bit: 4096 & 4095 is 0, but 6 & 5 is 4.
bool isPowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

ChunkParams chunkParamsForAverage(std::uint32_t averageSize) {
    // An average of 32 KiB gives 8 KiB and 128 KiB. The result is not checked here;
    // isUsableChunkParams does that.
    return ChunkParams{averageSize / 4, averageSize, averageSize * 4};
}

ChunkParams defaultChunkParams() { return chunkParamsForAverage(32u << 10); }

bool isUsableChunkParams(const ChunkParams& params) {
    return isPowerOfTwo(params.averageSize) && params.averageSize >= 1024 && params.averageSize <= (4u << 20) &&
           params.minSize >= 64 && params.minSize <= params.averageSize && params.averageSize <= params.maxSize &&
           params.maxSize <= (16u << 20);
}

std::string serializeChunkIndex(const ChunkIndex& index) {
    std::string out;
    out.reserve(ChunkIndexHeaderBytes + index.chunks.size() * ChunkIndexEntryBytes);
    out.append(Magic, sizeof Magic);
    put32(out, index.hintBlock == 0 ? PlainVersion : HintedVersion);
    put32(out, index.params.minSize);
    put32(out, index.params.averageSize);
    put32(out, index.params.maxSize);
    put64(out, index.fileSize);
    put64(out, index.chunks.size());
    // Comes after the fields both versions share, so those keep the same offsets and only the
    // entries move by four bytes.
    if (index.hintBlock != 0) put32(out, index.hintBlock);
    for (const ChunkEntry& chunk : index.chunks) {
        put32(out, chunk.length);
        out.append(reinterpret_cast<const char*>(chunk.hash.data()), chunk.hash.size());
    }
    return out;
}

std::string serializeChunkHints(const std::vector<std::uint32_t>& hints) {
    std::string out;
    out.reserve(hints.size() * ChunkHintBytes);
    for (std::uint32_t hint : hints) put32(out, hint);
    return out;
}

std::uint64_t chunkHintCount(const ChunkIndex& index) {
    if (index.hintBlock == 0) return 0;
    // Rounds up so that a shorter last block counts: 5000 bytes in blocks of 2048 give 3 hints. An
    // empty file gives 0.
    return (index.fileSize + index.hintBlock - 1) / index.hintBlock;
}

std::optional<std::size_t> chunkIndexLength(const std::string& start) {
    if (start.size() < ChunkIndexHeaderBytes || std::memcmp(start.data(), Magic, sizeof Magic) != 0)
        return std::nullopt;
    const std::uint64_t version = get(start, 8, 4);
    if (version != PlainVersion && version != HintedVersion) return std::nullopt;
    const std::size_t header = version == PlainVersion ? ChunkIndexHeaderBytes : ChunkIndexHintedHeaderBytes;
    const std::uint64_t count = get(start, 32, 8);
    // Dividing the limit instead of multiplying the count keeps a huge count from overflowing;
    // 3,145,725 entries is the most that passes.
    if (count > (ChunkIndexByteLimit - header) / ChunkIndexEntryBytes) return std::nullopt;
    // A version 2 index with 100 chunks is 44 + 100 * 16 = 1644 bytes long.
    return header + static_cast<std::size_t>(count) * ChunkIndexEntryBytes;
}

std::optional<ChunkIndex> parseChunkIndex(const std::string& bytes) {
    if (bytes.size() < ChunkIndexHeaderBytes || bytes.size() > ChunkIndexByteLimit) return std::nullopt;
    if (std::memcmp(bytes.data(), Magic, sizeof Magic) != 0) return std::nullopt;
    const std::uint64_t version = get(bytes, 8, 4);
    if (version != PlainVersion && version != HintedVersion) return std::nullopt;
    const std::size_t header = version == PlainVersion ? ChunkIndexHeaderBytes : ChunkIndexHintedHeaderBytes;
    // The first size check covers only the 40-byte header; version 2 reads four more bytes at
    // offset 40.
    if (bytes.size() < header) return std::nullopt;
    ChunkIndex index;
    index.params.minSize = static_cast<std::uint32_t>(get(bytes, 12, 4));
    index.params.averageSize = static_cast<std::uint32_t>(get(bytes, 16, 4));
    index.params.maxSize = static_cast<std::uint32_t>(get(bytes, 20, 4));
    index.fileSize = get(bytes, 24, 8);
    const std::uint64_t count = get(bytes, 32, 8);
    // Must come before the hint block and the chunk lengths, which are measured against these
    // parameters.
    if (!isUsableChunkParams(index.params)) return std::nullopt;
    if (version == HintedVersion) {
        index.hintBlock = static_cast<std::uint32_t>(get(bytes, 40, 4));
        // Since the block may not exceed minSize, version 2 needs a minSize of at least 256.
        if (!isPowerOfTwo(index.hintBlock) || index.hintBlock < 256 || index.hintBlock > index.params.minSize)
            return std::nullopt;
    }
    // The count is checked against the bytes there before anything is reserved.
    const std::size_t entryRoom = bytes.size() - header;
    // The remainder is tested too because division would hide it: 100 bytes of room would pass as
    // 6 entries with 4 bytes left over.
    if (entryRoom % ChunkIndexEntryBytes != 0 || count != entryRoom / ChunkIndexEntryBytes) return std::nullopt;
    index.chunks.resize(static_cast<std::size_t>(count));
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        const std::size_t at = header + i * ChunkIndexEntryBytes;
        ChunkEntry& chunk = index.chunks[i];
        chunk.length = static_cast<std::uint32_t>(get(bytes, at, 4));
        std::memcpy(chunk.hash.data(), bytes.data() + at + 4, ChunkHashBytes);
        // The last chunk ends where the file does, so it alone may be shorter than minSize.
        const bool last = i + 1 == index.chunks.size();
        if (chunk.length == 0 || chunk.length > index.params.maxSize) return std::nullopt;
        if (!last && chunk.length < index.params.minSize) return std::nullopt;
        total += chunk.length;  // at most 2^22 entries of at most 2^24 bytes: no overflow
    }
    // An empty file passes with no chunks, as both sides are then 0.
    if (total != index.fileSize) return std::nullopt;
    return index;
}

}  // namespace corvane

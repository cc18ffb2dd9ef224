/*
 * Splits a byte stream into content-defined chunks and computes the two kinds of hash an index
 * stores. chunkStream keeps a sliding buffer filled from the file, asks findChunkCut where the
 * next chunk ends, and hands its offset, length and hash to a visitor; indexStream is that loop
 * with a visitor that collects an index. The optional observer sees the same bytes as they are
 * read, so a ChunkHintMaker can be fed in the same pass.
 */
#include "files/content_chunker.h"

#include <cryptopp/sha.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace corvane {
namespace {

// 256 fixed pseudo-random words (splitmix64 from a fixed seed): part of the
// index format, since they decide where the cuts fall. Never change them.
struct GearTable {
    std::array<std::uint64_t, 256> words{};
    GearTable() {
        std::uint64_t state = 0x636f7276616e6531ull;
        for (std::uint64_t& word : words) {
            std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
    }
};

// Built on first use and shared afterwards; C++ makes the initialisation of a local static safe
// between threads.
const GearTable& gear() {
    static const GearTable table;
    return table;
}

// A mask of `bits` ones at the top of the word: the gear hash's high bits
// depend on the last 64 bytes, its low bits only on the last few.
std::uint64_t topMask(unsigned bits) { return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits); }

// Rounds down: 65536 gives 16, and both 0 and 1 give 0.
unsigned log2Of(std::uint32_t value) {
    unsigned bits = 0;
    while ((std::uint32_t{1} << (bits + 1)) <= value) ++bits;
    return bits;
}

}  // namespace

// Keeps the low 32 bits of XXH64. The zero seed must stay, or hints already published would no
// longer match.
std::uint32_t chunkHint(const std::uint8_t* data, std::size_t length) {
    return static_cast<std::uint32_t>(XXH64(data, length, 0));
}

ChunkHintMaker::ChunkHintMaker(std::uint32_t blockSize) : blockSize_(blockSize) { block_.reserve(blockSize); }

// The hints don't depend on how the input is split into calls. With 2048-byte blocks, a first call
// of 5000 bytes hashes two blocks straight from the input and buffers 904; the next 1144 bytes
// complete the third. The block size must be above 0, since the loop advances by it.
void ChunkHintMaker::update(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (block_.empty() && size >= blockSize_) {
            hints_.push_back(chunkHint(data, blockSize_));
            data += blockSize_;
            size -= blockSize_;
            continue;
        }
        const std::size_t take = std::min<std::size_t>(size, blockSize_ - block_.size());
        block_.insert(block_.end(), data, data + take);
        data += take;
        size -= take;
        if (block_.size() == blockSize_) {
            hints_.push_back(chunkHint(block_.data(), block_.size()));
            block_.clear();
        }
    }
}

// Hashes the shorter last block, if there is one, and moves the list out, so call it once, after
// the last update.
std::vector<std::uint32_t> ChunkHintMaker::finish() {
    if (!block_.empty()) hints_.push_back(chunkHint(block_.data(), block_.size()));
    block_.clear();
    return std::move(hints_);
}

// Returns the length of the chunk starting at data. Unless the stream ends sooner, the caller must
// supply at least maxSize bytes, or the cut would depend on the buffer's fill instead of the
// content. The first minSize bytes are skipped unhashed, so a tested cut gives at least minSize +
// 1 bytes.
std::size_t findChunkCut(const std::uint8_t* data, std::size_t available, const ChunkParams& params) {
    if (available <= params.minSize) return available;
    const std::size_t limit = std::min<std::size_t>(available, params.maxSize);
    const std::size_t normal = std::min<std::size_t>(params.averageSize, limit);
    // Normalised chunking: a harder test before the average size and an easier
    // one after it keep most chunks near the average.
    const unsigned bits = log2Of(params.averageSize);
    // For an average of 65536, bits is 16: the hard test wants 18 zero bits (1 in 262144), the
    // easy one 14 (1 in 16384).
    const std::uint64_t hard = topMask(bits + 2);
    // The fallback keeps one bit, because an empty mask would cut at every byte.
    const std::uint64_t easy = topMask(bits > 2 ? bits - 2 : 1);
    const std::array<std::uint64_t, 256>& table = gear().words;
    std::uint64_t hash = 0;
    std::size_t i = params.minSize;
    for (; i < normal; ++i) {
        hash = (hash << 1) + table[data[i]];
        if ((hash & hard) == 0) return i + 1;
    }
    for (; i < limit; ++i) {
        hash = (hash << 1) + table[data[i]];
        if ((hash & easy) == 0) return i + 1;
    }
    return limit;
}

// The expected length over random bytes: uncut is the chance that no earlier test has passed, and
// what remains of it at the end is the share cut by force at maxSize.
double meanChunkLength(const ChunkParams& params) {
    // The same tests as findChunkCut's, each passing with the chance of its
    // mask: a cut after byte i ends a chunk of i + 1 bytes.
    const unsigned bits = log2Of(params.averageSize);
    const double hard = std::ldexp(1.0, -static_cast<int>(bits + 2));
    const double easy = std::ldexp(1.0, -static_cast<int>(bits > 2 ? bits - 2 : 1));
    double uncut = 1.0;
    double mean = 0.0;
    for (std::size_t i = params.minSize; i < params.maxSize; ++i) {
        const double chance = i < params.averageSize ? hard : easy;
        mean += uncut * chance * static_cast<double>(i + 1);
        uncut *= 1.0 - chance;
    }
    return mean + uncut * static_cast<double>(params.maxSize);
}

ChunkHash hashChunk(const std::uint8_t* data, std::size_t length) {
    CryptoPP::SHA256 sha;
    sha.Update(data, length);
    std::uint8_t full[CryptoPP::SHA256::DIGESTSIZE];
    sha.Final(full);
    ChunkHash hash;
    std::memcpy(hash.data(), full, hash.size());
    return hash;
}

// Returns false on a read error, possibly after some chunks have been visited, so the caller must
// then discard what it collected. An empty stream succeeds without a visit.
bool chunkStream(std::FILE* file, const ChunkParams& params, const ChunkVisitor& visit,
                 const std::function<void(const std::uint8_t*, std::size_t)>& observe, std::uint64_t limit) {
    // Room for a whole largest chunk after the bytes left over from the last fill.
    const std::size_t capacity = std::max<std::size_t>(4u << 20, 2 * static_cast<std::size_t>(params.maxSize));
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);
    std::size_t start = 0;
    std::size_t end = 0;
    bool atEnd = false;
    std::uint64_t offset = 0;
    std::uint64_t left = limit;
    for (;;) {
        // Refilling below maxSize keeps findChunkCut's precondition; after atEnd the remaining
        // bytes are the true tail.
        if (!atEnd && end - start < params.maxSize) {
            std::memmove(buffer.get(), buffer.get() + start, end - start);
            end -= start;
            start = 0;
            while (end < capacity) {
                const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - end, left));
                // Room is 0 once the limit is used up, which ends the stream without reading
                // further.
                const std::size_t got = room == 0 ? 0 : std::fread(buffer.get() + end, 1, room, file);
                if (got == 0) {
                    if (std::ferror(file)) return false;
                    atEnd = true;
                    break;
                }
                // Called as bytes arrive, so it runs ahead of the visits for the same bytes.
                if (observe) observe(buffer.get() + end, got);
                end += got;
                left -= got;
            }
        }
        if (start == end) return true;
        const std::size_t length = findChunkCut(buffer.get() + start, end - start, params);
        visit(offset, static_cast<std::uint32_t>(length), hashChunk(buffer.get() + start, length));
        start += length;
        offset += length;
    }
}

std::optional<ChunkIndex> indexStream(std::FILE* file, const ChunkParams& params,
                                      const std::function<void(const std::uint8_t*, std::size_t)>& observe) {
    // hintBlock stays 0 here; a caller that publishes hints has to set it.
    ChunkIndex index;
    index.params = params;
    const bool read = chunkStream(
        file, params,
        [&index](std::uint64_t, std::uint32_t length, const ChunkHash& hash) {
            index.chunks.push_back(ChunkEntry{length, hash});
            index.fileSize += length;
        },
        observe);
    if (!read) return std::nullopt;
    return index;
}

}  // namespace corvane

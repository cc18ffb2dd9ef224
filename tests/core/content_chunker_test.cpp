// The chunker and the chunk index format: same bytes, same chunks; an edit
// moves only the cuts around it; sizes within the parameters; an index read
// back is the index written, and a damaged one is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "files/chunk_index.h"
#include "files/content_chunker.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using test::randomBytes;

// The chunks of bytes as (offset, length, hash), read through a real file.
struct Cut {
    std::uint64_t offset;
    std::uint32_t length;
    ChunkHash hash;
};

// One callback gathers the chunks, the other the raw bytes, so every test that cuts a stream
// through here also checks that nothing was skipped or repeated.
std::vector<Cut> cutsOf(const std::string& bytes, const ChunkParams& params) {
    test::TempDir folder;
    test::writeFile(folder / "data", bytes);
    std::FILE* file = std::fopen((folder / "data").string().c_str(), "rb");
    EXPECT_NE(file, nullptr);
    std::vector<Cut> cuts;
    std::string observed;
    EXPECT_TRUE(chunkStream(
        file, params,
        [&](std::uint64_t offset, std::uint32_t length, const ChunkHash& hash) {
            cuts.push_back(Cut{offset, length, hash});
        },
        [&](const std::uint8_t* data, std::size_t size) {
            observed.append(reinterpret_cast<const char*>(data), size);
        }));
    std::fclose(file);
    EXPECT_EQ(observed, bytes) << "every byte is observed once, in order";
    return cuts;
}

// The offset is left out of the key, so a chunk that an insertion merely shifted still counts as
// the same chunk.
std::multiset<std::pair<std::uint32_t, ChunkHash>> chunkSet(const std::vector<Cut>& cuts) {
    std::multiset<std::pair<std::uint32_t, ChunkHash>> set;
    for (const Cut& cut : cuts) set.insert({cut.length, cut.hash});
    return set;
}

// Bytes of `after` that lie in chunks `before` does not have.
std::uint64_t newBytes(const std::vector<Cut>& before, const std::vector<Cut>& after) {
    // Only presence matters, not how often: a chunk that occurs once before and three times after
    // adds no new bytes.
    const auto known = chunkSet(before);
    std::uint64_t bytes = 0;
    for (const Cut& cut : after)
        if (known.count({cut.length, cut.hash}) == 0) bytes += cut.length;
    return bytes;
}

struct EditCase {
    const char* name;
    std::size_t size;
    std::uint32_t average;
    // Turns the old bytes into the new ones.
    std::string (*edit)(std::string);
    // A removal writes nothing, so its count is 0 and only the slack in the final check covers the
    // chunks recut around the gap.
    std::uint64_t changedBytes;  // bytes the edit wrote; the rest is shifted or kept
};

// GoogleTest prints the parameter of a failing case through this, so the report shows the case's
// name.
std::ostream& operator<<(std::ostream& out, const EditCase& c) { return out << c.name; }

class ChunkerEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(ChunkerEdit, SameBytesSameChunksAndEditsStayLocal) {
    const EditCase& c = GetParam();
    const ChunkParams params = chunkParamsForAverage(c.average);
    const std::string before = randomBytes(c.size, 7);
    const std::string after = c.edit(before);
    const std::vector<Cut> cutsBefore = cutsOf(before, params);
    const std::vector<Cut> cutsAfter = cutsOf(after, params);

    // Deterministic: a second pass cuts the same.
    const std::vector<Cut> again = cutsOf(after, params);
    // Fatal on a mismatch, because the loop below indexes both lists by the size of one.
    ASSERT_EQ(again.size(), cutsAfter.size());
    for (std::size_t i = 0; i < again.size(); ++i) {
        // Lengths need no comparison here: the checks below make the offsets contiguous and the
        // sum equal to the stream's size, which fixes them.
        EXPECT_EQ(again[i].offset, cutsAfter[i].offset);
        EXPECT_EQ(again[i].hash, cutsAfter[i].hash);
    }
    // Sizes within bounds, offsets contiguous, the whole stream covered.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < cutsAfter.size(); ++i) {
        EXPECT_EQ(cutsAfter[i].offset, offset);
        EXPECT_LE(cutsAfter[i].length, params.maxSize);
        // The last chunk takes whatever is left and may be shorter than the minimum. Writing i + 1
        // also avoids size() - 1, which would wrap on an empty list.
        if (i + 1 < cutsAfter.size()) {
            EXPECT_GE(cutsAfter[i].length, params.minSize);
        }
        offset += cutsAfter[i].length;
    }
    // For the empty input the sum is 0 and must equal a size of 0.
    EXPECT_EQ(offset, after.size());
    // An edit costs what it wrote and at most a few chunks either side of it.
    EXPECT_LE(newBytes(cutsBefore, cutsAfter), c.changedBytes + 4 * params.maxSize) << c.name;
}

constexpr std::size_t MiB = 1u << 20;

// No name generator is passed, since these names hold spaces, which GoogleTest does not take in
// test names; the suite numbers its cases instead. In "smaller than a chunk" the 4 added bytes
// change the only chunk, so all 1004 bytes count as new.
INSTANTIATE_TEST_SUITE_P(
    Table, ChunkerEdit,
    ::testing::Values(
        EditCase{"unchanged", 8 * MiB, 32u << 10, [](std::string s) { return s; }, 0},
        EditCase{"one byte flipped", 8 * MiB, 32u << 10,
                 [](std::string s) {
                     // Flipping a bit always changes the byte, whatever value it had, and keeps
                     // the size.
                     s[3 * MiB] = static_cast<char>(s[3 * MiB] ^ 1);
                     return s;
                 },
                 1},
        EditCase{"64 KiB inserted in the middle", 8 * MiB, 32u << 10,
                 [](std::string s) { return s.insert(4 * MiB, randomBytes(64u << 10, 9)); }, 64u << 10},
        EditCase{"100 KiB removed", 8 * MiB, 32u << 10, [](std::string s) { return s.erase(2 * MiB, 100000); }, 0},
        EditCase{"one byte prepended, small chunks", 2 * MiB, 4u << 10, [](std::string s) { return "x" + s; }, 1},
        EditCase{"tail cut short, large chunks", 12 * MiB, 1u << 20,
                 [](std::string s) { return s.substr(0, s.size() - 5000); }, 0},
        EditCase{"smaller than a chunk", 1000, 32u << 10, [](std::string s) { return s + "tail"; }, 1004},
        EditCase{"empty", 0, 32u << 10, [](std::string s) { return s; }, 0}));

TEST(Chunker, RunsOfOneByteValueCutAtTheMaximum) {
    // No content to cut on: every chunk but the last is exactly the maximum.
    const ChunkParams params = chunkParamsForAverage(4u << 10);
    const std::vector<Cut> cuts = cutsOf(std::string(100000, '\0'), params);
    // The last chunk is left out because it holds only the remainder of the 100000 bytes.
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) EXPECT_EQ(cuts[i].length, params.maxSize);
}

// A file's chunk count is guessed from its size before it is cut: random
// bytes (as compressed data looks) cut into about size / mean chunks.
TEST(Chunker, RandomBytesCutIntoChunksOfTheMeanLength) {
    for (const std::uint32_t average : {4u << 10, 32u << 10}) {
        const ChunkParams params = chunkParamsForAverage(average);
        const std::string bytes = randomBytes(average * 2000u, average);
        const double mean = meanChunkLength(params);
        EXPECT_GT(mean, params.averageSize) << "most chunks end past the average, where cuts come easier";
        EXPECT_LT(mean, 2.0 * params.averageSize);
        const double expected = static_cast<double>(bytes.size()) / mean;
        const double counted = static_cast<double>(cutsOf(bytes, params).size());
        EXPECT_NEAR(counted, expected, expected * 0.05) << "average " << average;
    }
}

TEST(ChunkIndexFormat, ReadsBackWhatItWrote) {
    test::TempDir folder;
    // The extra 17 bytes keep the size, 3145745, from being a round multiple of a power-of-two
    // chunk size.
    const std::string bytes = randomBytes(3 * MiB + 17, 3);
    test::writeFile(folder / "data", bytes);
    std::FILE* file = std::fopen((folder / "data").string().c_str(), "rb");
    ASSERT_NE(file, nullptr);
    const std::optional<ChunkIndex> index = indexStream(file, defaultChunkParams());
    std::fclose(file);
    // Fatal, as everything after it dereferences the index.
    ASSERT_TRUE(index);
    EXPECT_EQ(index->fileSize, bytes.size());
    const std::optional<ChunkIndex> read = parseChunkIndex(serializeChunkIndex(*index));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->fileSize, index->fileSize);
    EXPECT_EQ(read->params.averageSize, index->params.averageSize);
    ASSERT_EQ(read->chunks.size(), index->chunks.size());
    for (std::size_t i = 0; i < read->chunks.size(); ++i) {
        EXPECT_EQ(read->chunks[i].length, index->chunks[i].length);
        EXPECT_EQ(read->chunks[i].hash, index->chunks[i].hash);
    }
}

TEST(ChunkIndexFormat, RefusesDamagedIndexes) {
    ChunkIndex index;
    index.params = chunkParamsForAverage(4096);
    index.fileSize = 3 * 4096 + 10;
    // The lengths add up to the file size, 4096 + 8192 + 10 = 12298, and only the last is below
    // the minimum.
    index.chunks = {ChunkEntry{4096, {}}, ChunkEntry{8192, {}}, ChunkEntry{10, {}}};
    const std::string good = serializeChunkIndex(index);
    // The undamaged bytes must parse first; otherwise the refusals below would prove nothing about
    // the damage.
    ASSERT_TRUE(parseChunkIndex(good));

    // Overwrites four bytes of a copy, lowest byte first: 5000, or 0x1388, is stored as 88 13 00
    // 00. The good bytes stay intact for the next case.
    auto patched = [&](std::size_t at, std::uint32_t value) {
        std::string bytes = good;
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
        return bytes;
    };
    const std::size_t firstLength = ChunkIndexHeaderBytes;
    // Offset 36 is the upper half of the count that starts at 32, so that patch turns 3 into 2^62
    // + 3. Multiplied by an entry size divisible by 4, such a count wraps in 64 bits to the size
    // of three entries, so a plain product would seem to match the length.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"empty", ""},
        {"cut in the header", good.substr(0, 20)},
        {"cut in an entry", good.substr(0, good.size() - 1)},
        {"a byte too many", good + "x"},
        {"wrong magic", "X" + good.substr(1)},
        {"version 3", patched(8, 3)},
        {"average not a power of two", patched(16, 5000)},
        {"minimum above the average", patched(12, 8192)},
        {"maximum past 16 MiB", patched(20, 32u << 20)},
        {"count larger than the entries", patched(32, 4)},
        {"count far larger than the entries", patched(36, 0x40000000)},
        {"file size other than the lengths' sum", patched(24, 3 * 4096 + 11)},
        {"a chunk above the maximum", patched(firstLength + ChunkIndexEntryBytes, 16385)},
        {"a chunk below the minimum before the last", patched(firstLength, 1023)},
        {"a zero-length chunk", patched(firstLength + 2 * ChunkIndexEntryBytes, 0)},
    };
    for (const auto& [name, bytes] : damaged) EXPECT_FALSE(parseChunkIndex(bytes)) << name;
}

// Version 2: the hint block size after the header; the index alone (what the
// manifest vouches for) parses, its length is told by its first bytes, and a
// hint block that hints could not serve is refused.
TEST(ChunkIndexFormat, HintedIndexesTellWhereTheirHintsBegin) {
    ChunkIndex index;
    index.params = chunkParamsForAverage(4096);
    index.fileSize = 3 * 4096 + 10;
    index.chunks = {ChunkEntry{4096, {}}, ChunkEntry{8192, {}}, ChunkEntry{10, {}}};
    const std::string plain = serializeChunkIndex(index);
    // The same index is written twice, and only this field differs: setting it selects the longer
    // header, while the entries take the same space.
    index.hintBlock = 512;
    const std::string hinted = serializeChunkIndex(index);
    EXPECT_EQ(plain.size(), ChunkIndexHeaderBytes + 3 * ChunkIndexEntryBytes);
    EXPECT_EQ(hinted.size(), ChunkIndexHintedHeaderBytes + 3 * ChunkIndexEntryBytes);
    // The header alone is enough to learn the length of the whole index, so a reader can fetch
    // that much first. Bytes after the index do not alter the answer, and a header one byte short
    // gives none.
    EXPECT_EQ(chunkIndexLength(plain.substr(0, ChunkIndexHeaderBytes)), plain.size());
    EXPECT_EQ(chunkIndexLength(hinted + "hints follow"), hinted.size());
    EXPECT_FALSE(chunkIndexLength(hinted.substr(0, ChunkIndexHeaderBytes - 1)));
    // 24 full blocks cover 12288 bytes and the last 10 bytes take a block of their own.
    EXPECT_EQ(chunkHintCount(index), 25u);  // 12298 bytes in blocks of 512

    const std::optional<ChunkIndex> read = parseChunkIndex(hinted);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->hintBlock, 512u);
    // Comparing the bytes written again covers every serialized field at once, including those not
    // checked by name.
    EXPECT_EQ(serializeChunkIndex(*read), hinted);
    EXPECT_FALSE(parseChunkIndex(hinted + "hint")) << "the hints are not part of the index";

    // The block size is the field right after the plain header's bytes, stored lowest byte first.
    const auto withBlock = [&](std::uint32_t block) {
        std::string bytes = hinted;
        for (int i = 0; i < 4; ++i) bytes[ChunkIndexHeaderBytes + i] = static_cast<char>((block >> (8 * i)) & 0xff);
        return bytes;
    };
    // 768 lies between the accepted 512 and 1024 but is not a power of two, and 2048 is larger
    // than the minimum chunk of 1024.
    for (std::uint32_t block : {0u, 128u, 768u, 2048u}) EXPECT_FALSE(parseChunkIndex(withBlock(block))) << block;
    EXPECT_TRUE(parseChunkIndex(withBlock(1024)));  // the minimum chunk size
}

TEST(ChunkHints, OneHintPerBlockHoweverTheBytesArrive) {
    std::string bytes(10000, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all the full 1024-byte blocks
    // identical and hide hints given in the wrong order; adding i / 300 makes the blocks differ.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 300);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    ChunkHintMaker whole(1024);
    whole.update(data, bytes.size());
    const std::vector<std::uint32_t> expected = whole.finish();
    // 10000 bytes are 9 blocks of 1024, which end at 9216, and a last one of 784 that gets its
    // hint although it is short.
    ASSERT_EQ(expected.size(), 10u);
    EXPECT_EQ(expected[0], chunkHint(data, 1024));
    EXPECT_EQ(expected[9], chunkHint(data + 9216, 784));
    // The pieces are a single byte, just under a block so that they straddle its boundaries,
    // exactly a block, and nearly three blocks at once.
    for (std::size_t piece : {1u, 1000u, 1024u, 3000u}) {
        ChunkHintMaker pieces(1024);
        // The last piece is cut to what is left: pieces of 3000 end with one of 1000 at offset
        // 9000.
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            pieces.update(data + at, std::min(piece, bytes.size() - at));
        EXPECT_EQ(pieces.finish(), expected) << piece;
    }
}

}  // namespace
}  // namespace corvane

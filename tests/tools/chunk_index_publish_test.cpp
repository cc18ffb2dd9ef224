// updater-manifest's chunk indexes: written beside the files at or above the
// threshold, named by their SHA-256 on the entry, readable by the updater's
// reader, the same for the same bytes; the tool's own indexes are not release
// files when it publishes again, and any other name with their suffix is
// refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/chunk_index.h"
#include "files/content_chunker.h"
#include "run/channel/manifest.h"
#include "tools_test_support.h"

namespace corvane::toolstest {
namespace {
namespace fs = std::filesystem;

using test::randomBytes;
using test::sha256Hex;

ProgramResult publish(const fs::path& release, const std::vector<std::string>& extra = {}) {
    ProgramRun run;
    run.arguments = {MANIFEST_TOOL, release.string(), "-o", (release / MANIFEST_NAME).string()};
    run.arguments.insert(run.arguments.end(), extra.begin(), extra.end());
    return runProgram(run);
}

// The chunks attribute of each file element, by path.
std::map<std::string, std::string> chunksAttributes(const std::string& document) {
    std::map<std::string, std::string> found;
    std::size_t at = 0;
    while ((at = document.find("<file ", at)) != std::string::npos) {
        const std::size_t close = document.find('>', at);
        const std::size_t end = document.find("</file>", close);
        const std::string tag = document.substr(at, close - at);
        const std::string path = document.substr(close + 1, end - close - 1);
        const std::size_t attribute = tag.find(" chunks=\"");
        found[path] = attribute == std::string::npos ? std::string() : tag.substr(attribute + 9, 64);
        at = end;
    }
    return found;
}

TEST(ChunkIndexPublishing, IndexesLargeFilesAndNamesThemOnTheirEntries) {
    TempFolder release;
    const std::string big = randomBytes(600000, 1);
    writeFile(release / "packs/big.pak", big);
    writeFile(release / "exact.pak", randomBytes(200000, 2));
    writeFile(release / "small.txt", randomBytes(199999, 3));
    const ProgramResult result = publish(release.path(), {"--chunk-threshold", "200000", "--chunk-average", "8192"});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const std::string document = readFile(release / MANIFEST_NAME);
    const auto attributes = chunksAttributes(document);
    ASSERT_EQ(attributes.size(), 3u) << document;
    EXPECT_EQ(attributes.at("small.txt"), "");
    EXPECT_FALSE(fs::exists(release / "small.txt.corvane-chunks"));
    for (const std::string path : {"packs/big.pak", "exact.pak"}) {
        // The attribute vouches for the index; the hints after it are not vouched for.
        const std::string file = readFile(release / (path + ".corvane-chunks"));
        const std::optional<std::size_t> length = chunkIndexLength(file);
        ASSERT_TRUE(length) << path;
        const std::string index = file.substr(0, *length);
        EXPECT_EQ(attributes.at(path), sha256Hex(index)) << path;
        const std::optional<ChunkIndex> read = parseChunkIndex(index);
        ASSERT_TRUE(read) << path;
        EXPECT_EQ(read->params.averageSize, 8192u);
        EXPECT_EQ(read->fileSize, fs::file_size(release / path));
        EXPECT_EQ(read->hintBlock, 2048u);
        const std::string content = readFile(release / path);
        ChunkHintMaker hints(read->hintBlock);
        hints.update(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
        EXPECT_TRUE(file.substr(*length) == serializeChunkHints(hints.finish())) << path;
        EXPECT_EQ(file.size() - *length, chunkHintCount(*read) * ChunkHintBytes);
    }
    // The updater's parser reads the same entries, indexes not among them.
    PendingQueue queue;
    ASSERT_TRUE(parseManifest(document, queue));
    ASSERT_EQ(queue.size(), 3u);
    for (const FileEntry& entry : queue) EXPECT_EQ(entry.path.find(".corvane-chunks"), std::string::npos);

    // Publishing again: the indexes are the tool's own, the same bytes give
    // the same index, and a changed file gets a new one.
    writeFile(release / "exact.pak", randomBytes(200001, 4));
    const ProgramResult again = publish(release.path(), {"--chunk-threshold", "200000", "--chunk-average", "8192"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    const auto attributesAgain = chunksAttributes(readFile(release / MANIFEST_NAME));
    EXPECT_EQ(attributesAgain.size(), 3u);
    EXPECT_EQ(attributesAgain.at("packs/big.pak"), attributes.at("packs/big.pak"));
    EXPECT_NE(attributesAgain.at("exact.pak"), attributes.at("exact.pak"));
    const std::string exactIndex = readFile(release / "exact.pak.corvane-chunks");
    EXPECT_EQ(attributesAgain.at("exact.pak"), sha256Hex(exactIndex.substr(0, chunkIndexLength(exactIndex).value())));

    // Without hints: the index alone, as updaters before hints read it.
    const ProgramResult plain =
        publish(release.path(), {"--chunk-threshold", "200000", "--chunk-average", "8192", "--chunk-hints", "0"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const std::string plainIndex = readFile(release / "packs/big.pak.corvane-chunks");
    EXPECT_EQ(chunksAttributes(readFile(release / MANIFEST_NAME)).at("packs/big.pak"), sha256Hex(plainIndex));
    ASSERT_TRUE(parseChunkIndex(plainIndex));
    EXPECT_EQ(parseChunkIndex(plainIndex)->hintBlock, 0u);

    // Threshold 0: no indexes named.
    const ProgramResult none = publish(release.path(), {"--chunk-threshold", "0"});
    ASSERT_EQ(none.exitCode, 0) << none.err;
    for (const auto& [path, chunks] : chunksAttributes(readFile(release / MANIFEST_NAME)))
        EXPECT_EQ(chunks, "") << path;
}

TEST(ChunkIndexPublishing, RefusesOtherNamesWithTheIndexSuffix) {
    TempFolder release;
    writeFile(release / "a.txt", "a");
    writeFile(release / "orphan.corvane-chunks", "not beside a release file of its name");
    const ProgramResult result = publish(release.path());
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("orphan.corvane-chunks"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(release / MANIFEST_NAME));
}

TEST(ChunkIndexPublishing, RefusesAnUnusableAverageOrHintBlock) {
    TempFolder release;
    for (const char* average : {"5000", "512", "8388608", "x"}) {
        const ProgramResult result = publish(release.path(), {"--chunk-average", average});
        EXPECT_EQ(result.exitCode, 2) << average;
    }
    for (const char* block : {"128", "3000", "2097152", "-1", ""}) {
        const ProgramResult result = publish(release.path(), {"--chunk-hints", block});
        EXPECT_EQ(result.exitCode, 2) << block;
    }
}

}  // namespace
}  // namespace corvane::toolstest

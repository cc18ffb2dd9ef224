// Patching a stale file from its old copy against a real loopback server that
// answers Range requests the ways servers do (several ranges in one
// multipart/byteranges answer, only one range per answer, or the whole file),
// and the ways a patch can go wrong: each ends with the new file's bytes in the
// spool, fetched by patch or whole.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files/chunk_index.h"
#include "files/content_chunker.h"
#include "files/install_folder.h"
#include "install/file_installer.h"
#include "patch/file_patch.h"
#include "patch/old_copies.h"
#include "platform/platform.h"
#include "loopback_server.h"
#include "net/http_request.h"
#include "bytes_read.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using test::LoopbackServer;
using test::RecordedRequest;
using test::Reply;

using test::randomBytes;
using test::sha256Hex;

ChunkIndex indexOf(const std::string& bytes, const ChunkParams& params) {
    test::TempDir folder;
    test::writeFile(folder / "data", bytes);
    std::FILE* file = std::fopen((folder / "data").string().c_str(), "rb");
    std::optional<ChunkIndex> index = indexStream(file, params);
    std::fclose(file);
    return *index;
}

struct Range {
    std::uint64_t first;
    std::uint64_t last;
};

std::vector<Range> rangesOf(const std::string& header) {
    std::vector<Range> ranges;
    if (header.rfind("bytes=", 0) != 0) return ranges;
    std::size_t at = 6;
    while (at < header.size()) {
        unsigned long long first = 0;
        unsigned long long last = 0;
        if (std::sscanf(header.c_str() + at, "%llu-%llu", &first, &last) != 2) break;
        ranges.push_back(Range{first, last});
        const std::size_t comma = header.find(',', at);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return ranges;
}

enum class RangeMode {
    multipart,  // several ranges in one multipart/byteranges answer
    firstOnly,  // a 206 for the first range asked, whatever else was asked
    ignored,    // the whole file with a 200
    damaged,    // multipart, with one byte of every range flipped
};

// The file as a server in the given mode answers a GET of it; served counts
// the range bytes sent.
Reply answerFor(const std::string& file, const RecordedRequest& request, RangeMode mode,
                std::atomic<std::uint64_t>& served) {
    std::vector<Range> ranges = rangesOf(request.header("Range"));
    if (ranges.empty() || mode == RangeMode::ignored) return Reply(200, file);
    // Cut at the end, as servers do; one that starts past it cannot be had.
    for (Range& range : ranges) {
        if (range.first >= file.size()) return Reply(416, "");
        range.last = std::min<std::uint64_t>(range.last, file.size() - 1);
    }
    auto bytesOf = [&](const Range& range) {
        std::string piece = file.substr(range.first, range.last - range.first + 1);
        served += piece.size();
        if (mode == RangeMode::damaged) piece[piece.size() / 2] = static_cast<char>(piece[piece.size() / 2] ^ 0x20);
        return piece;
    };
    auto contentRange = [&](const Range& range) {
        return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
               std::to_string(file.size());
    };
    if (ranges.size() == 1 || mode == RangeMode::firstOnly)
        return Reply(206, bytesOf(ranges[0]), {{"Content-Range", contentRange(ranges[0])}});
    Reply reply(206);
    for (const Range& range : ranges) {
        reply.body += "\r\n--PART\r\nContent-Type: application/octet-stream\r\nContent-Range: " + contentRange(range) +
                      "\r\n\r\n" + bytesOf(range);
    }
    reply.body += "\r\n--PART--\r\n";
    reply.contentType = "multipart/byteranges; boundary=PART";
    return reply;
}

enum class IndexServed { good, missing, damaged, otherDigest };

struct PatchCase {
    const char* name;
    RangeMode mode;
    IndexServed index;
    bool oldReplaced;  // the old file is something else by the time the patch runs
    bool expectPatched;
    bool expectWholeGet;  // a GET of the file without Range
};

std::ostream& operator<<(std::ostream& out, const PatchCase& c) { return out << c.name; }

class FilePatch : public ::testing::TestWithParam<PatchCase> {};

constexpr std::size_t FileBytes = 1u << 20;

// Three regions overwritten and a piece inserted: what a game patch does.
std::string edited(std::string bytes) {
    for (std::size_t at : {100000u, 400000u, 900000u}) bytes.replace(at, 6000, randomBytes(6000, at));
    bytes.insert(600000, randomBytes(5000, 11));
    return bytes;
}

TEST_P(FilePatch, EndsWithTheNewFileInTheSpool) {
    const PatchCase& c = GetParam();
    const ChunkParams params = chunkParamsForAverage(4096);
    const std::string oldBytes = randomBytes(FileBytes, 5);
    const std::string newBytes = edited(oldBytes);
    const ChunkIndex newIndex = indexOf(newBytes, params);
    std::string indexBytes = serializeChunkIndex(newIndex);
    std::string indexDigest = sha256Hex(indexBytes);
    if (c.index == IndexServed::damaged) {
        indexBytes[8] ^= 1;                   // the format version
        indexDigest = sha256Hex(indexBytes);  // what the manifest names, but not an index
    }
    if (c.index == IndexServed::otherDigest) indexDigest = sha256Hex("another index");

    LoopbackServer server;
    std::atomic<std::uint64_t> served{0};
    server.fallback([&](const RecordedRequest& request) {
        if (request.path == "/pack.bin") return answerFor(newBytes, request, c.mode, served);
        if (request.path == "/pack.bin.corvane-chunks" && c.index != IndexServed::missing)
            return Reply(200, indexBytes);
        return Reply(404, "not here");
    });

    test::TempDir folder;
    test::CurrentDirectory inside(folder.path());
    test::writeFile(folder / "pack.bin", c.oldReplaced ? randomBytes(FileBytes, 99) : oldBytes);

    TransferCounters counters;
    std::atomic<bool> announced{false};
    PatchRequest request{"pack.bin",
                         server.url("/pack.bin"),
                         indexDigest,
                         spoolPathFor("pack.bin"),
                         ExpectedDigest::fromManifest(test::md5Hex(newBytes), sha256Hex(newBytes)),
                         60000,
                         TransferReport{&counters, &announced}};
    BodyFuture future = startPatchRequest(request);
    BodyResult result = take(future);
    ASSERT_TRUE(result.hasBody()) << result.outcome().error;
    ASSERT_TRUE(result.isSpooled());
    const std::unique_ptr<SpooledBody> spool = result.releaseSpool();
    EXPECT_TRUE(test::readFile(spool->path()) == newBytes);
    EXPECT_EQ(result.checkedMd5(), test::md5Hex(newBytes));
    EXPECT_EQ(result.outcome().patched, c.expectPatched) << result.outcome().error;
    EXPECT_FALSE(std::filesystem::exists(folder / "pack.bin.corvane-part.corvane-resume"));

    bool wholeGet = false;
    for (const RecordedRequest& seen : server.requests())
        if (seen.path == "/pack.bin" && !seen.hasHeader("Range")) wholeGet = true;
    EXPECT_EQ(wholeGet, c.expectWholeGet);
    if (c.expectPatched) {
        // Exactly the chunks of the new file the old one does not hold, each once.
        const ChunkIndex oldIndex = indexOf(oldBytes, params);
        std::set<std::pair<std::uint32_t, ChunkHash>> held;
        for (const ChunkEntry& chunk : oldIndex.chunks) held.insert({chunk.length, chunk.hash});
        std::uint64_t lacking = 0;
        for (const ChunkEntry& chunk : newIndex.chunks)
            if (held.count({chunk.length, chunk.hash}) == 0) lacking += chunk.length;
        EXPECT_EQ(served.load(), lacking);
        EXPECT_LT(lacking, 100000u);
        EXPECT_EQ(result.outcome().reusedBytes, newBytes.size() - lacking);
        EXPECT_EQ(counters.reusedBytes.load(), static_cast<std::int64_t>(newBytes.size() - lacking));
    } else {
        EXPECT_EQ(counters.reusedBytes.load(), 0) << "a patch that gave way puts its reused bytes back";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilePatch,
    ::testing::Values(
        PatchCase{"multipart", RangeMode::multipart, IndexServed::good, false, true, false},
        PatchCase{"one range per answer", RangeMode::firstOnly, IndexServed::good, false, true, false},
        // The whole file answers the first range request: used as it is.
        PatchCase{"range ignored", RangeMode::ignored, IndexServed::good, false, false, false},
        PatchCase{"chunks that do not match", RangeMode::damaged, IndexServed::good, false, false, true},
        PatchCase{"index missing", RangeMode::multipart, IndexServed::missing, false, false, true},
        PatchCase{"index damaged", RangeMode::multipart, IndexServed::damaged, false, false, true},
        PatchCase{"index not the one named", RangeMode::multipart, IndexServed::otherDigest, false, false, true},
        PatchCase{"old file replaced since verification", RangeMode::multipart, IndexServed::good, true, false, true}));

#ifndef _WIN32
// Sets the file's access time an hour before its change: any read from here
// on moves it (also under relatime). False where the file system keeps no
// access times.
bool markUnread(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    timespec times[2] = {info.st_mtim, info.st_mtim};
    times[0].tv_sec -= 3600;
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool readSinceMarked(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_atim.tv_sec >= info.st_mtim.tv_sec;
}

// A folder on the way to an old copy replaced by a link (to a folder only root
// may read, say) once verification is over: the copy is never opened through
// it, neither the file's own nor another file's, so nothing of what lies there
// is read or fetched around; the file comes whole (or, when its own folder is
// the link, not at all: nothing is written through it either).
TEST(FilePatchRequests, NoOldCopyIsReadThroughAFolderThatLeadsAway) {
    struct LinkCase {
        const char* name;
        const char* key;
        std::vector<std::string> others;
        bool wholeBody;
    };
    const std::vector<LinkCase> cases = {
        {"its own old copy", "data/pack.bin", {}, false},
        {"another file's old copy", "pack.bin", {"pack.bin", "mods/other.bin"}, true},
    };
    const ChunkParams params = chunkParamsForAverage(4096);
    const std::string oldBytes = randomBytes(FileBytes, 5);
    const std::string newBytes = edited(oldBytes);
    const std::string indexBytes = serializeChunkIndex(indexOf(newBytes, params));
    // Whether reads show in access times here: a file read once after marking.
    test::TempDir probe;
    test::writeFile(probe / "probe", "probe");
    const bool accessTimesKept =
        markUnread(probe / "probe") && test::readFile(probe / "probe") == "probe" && readSinceMarked(probe / "probe");
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir vault;
        test::writeFile(vault / "pack.bin", oldBytes);
        test::writeFile(vault / "other.bin", oldBytes);
        ASSERT_TRUE(markUnread(vault / "pack.bin") && markUnread(vault / "other.bin"));
        test::TempDir folder;
        test::CurrentDirectory inside(folder.path());
        std::filesystem::create_directory_symlink(vault.path(), "data");
        std::filesystem::create_directory_symlink(vault.path(), "mods");
        std::shared_ptr<OldCopies> others;
        if (!c.others.empty()) {
            others = std::make_shared<OldCopies>(c.others);
            EXPECT_EQ(others->size(), 0u);
        }
        LoopbackServer server;
        server.reply("/pack.bin.corvane-chunks", Reply(200, indexBytes));
        server.reply("/pack.bin", Reply(200, newBytes));
        PatchRequest request{c.key,
                             server.url("/pack.bin"),
                             sha256Hex(indexBytes),
                             spoolPathFor(c.key),
                             ExpectedDigest::fromManifest(test::md5Hex(newBytes), {}),
                             60000,
                             {},
                             others};
        BodyFuture future = startPatchRequest(request);
        BodyResult result = take(future);
        EXPECT_FALSE(result.outcome().patched);
        for (const RecordedRequest& seen : server.requests())
            EXPECT_FALSE(seen.path == "/pack.bin" && seen.hasHeader("Range")) << seen.header("Range");
        EXPECT_EQ(result.hasBody(), c.wholeBody) << result.outcome().error;
        if (c.wholeBody) {
            EXPECT_TRUE(test::readFile(result.releaseSpool()->path()) == newBytes);
        }
        std::vector<std::string> inVault;
        for (const auto& entry : std::filesystem::directory_iterator(vault.path()))
            inVault.push_back(entry.path().filename().string());
        std::sort(inVault.begin(), inVault.end());
        EXPECT_EQ(inVault, (std::vector<std::string>{"other.bin", "pack.bin"}));
        if (accessTimesKept) {
            EXPECT_FALSE(readSinceMarked(vault / "pack.bin"));
            EXPECT_FALSE(readSinceMarked(vault / "other.bin"));
        }
    }
    if (!accessTimesKept) std::cout << "[ NOTE ] no access times here: reads shown by the requests only\n";
}
#endif

#ifndef _WIN32
// The player's `truncate -s 64G` of a file that has a chunk index: its first
// bytes are still the old version's, but a copy that many times the new
// file's size is not read for chunks: the file comes whole at once.
TEST(FilePatchRequests, AnOldCopyFarLargerThanTheNewFileIsNotRead) {
    const ChunkParams params = chunkParamsForAverage(4096);
    const std::string oldBytes = randomBytes(FileBytes, 5);
    const std::string newBytes = edited(oldBytes);
    const std::string indexBytes = serializeChunkIndex(indexOf(newBytes, params));
    LoopbackServer server;
    server.reply("/pack.bin.corvane-chunks", Reply(200, indexBytes));
    server.reply("/pack.bin", Reply(200, newBytes));
    test::TempDir folder;
    test::CurrentDirectory inside(folder.path());
    test::writeFile(folder / "pack.bin", oldBytes);
    std::filesystem::resize_file(folder / "pack.bin", std::uint64_t{64} << 30);
    const std::optional<std::uint64_t> before = test::bytesReadSoFar();
    PatchRequest request{"pack.bin",
                         server.url("/pack.bin"),
                         sha256Hex(indexBytes),
                         spoolPathFor("pack.bin"),
                         ExpectedDigest::fromManifest(test::md5Hex(newBytes), {}),
                         60000,
                         {}};
    BodyFuture future = startPatchRequest(request);
    BodyResult result = take(future);
    EXPECT_FALSE(result.outcome().patched);
    ASSERT_TRUE(result.hasBody()) << result.outcome().error;
    EXPECT_TRUE(test::readFile(result.releaseSpool()->path()) == newBytes);
    if (before) {
        EXPECT_LT(*test::bytesReadSoFar() - *before, std::uint64_t{64} << 20) << "the old copy's zeros were read";
    }
}
#endif

// An old copy verification cut as it hashed it: the patch takes those chunks
// instead of reading the file again, while the file is as it was cut and the
// index has the same parameters; and the first request for the index, sized
// by the old copy's chunks, is the only one (without a cut it takes two).
struct CutCase {
    const char* name;
    bool cut;
    bool stampChanged;  // the file changed after it was cut
    bool otherParams;   // cut with other parameters than the index's
    bool cutReused;
    std::size_t indexRequests;
};

std::ostream& operator<<(std::ostream& out, const CutCase& c) { return out << c.name; }

class FilePatchVerifiedCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(FilePatchVerifiedCut, TheOldCopyIsReadOnceAndTheIndexAskedForOnce) {
    const CutCase& c = GetParam();
    // Long enough for an index past the first ask's least (64 KiB).
    constexpr std::size_t Size = 8u << 20;
    const ChunkParams params = chunkParamsForAverage(1024);
    const std::string oldBytes = randomBytes(Size, 7);
    std::string newBytes = oldBytes;
    for (std::size_t at : {Size / 5, Size / 2, Size / 5 * 4}) newBytes.replace(at, 65536, randomBytes(65536, at));
    const std::string indexBytes = serializeChunkIndex(indexOf(newBytes, params));
    ASSERT_GT(indexBytes.size(), std::size_t{64} << 10);
    LoopbackServer server;
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::uint64_t> indexServed{0};
    server.fallback([&](const RecordedRequest& request) {
        if (request.path == "/pack.bin") return answerFor(newBytes, request, RangeMode::multipart, served);
        if (request.path == "/pack.bin.corvane-chunks")
            return answerFor(indexBytes, request, RangeMode::multipart, indexServed);
        return Reply(404, "not here");
    });
    test::TempDir folder;
    test::CurrentDirectory inside(folder.path());
    test::writeFile(folder / "pack.bin", oldBytes);
    std::shared_ptr<OldCut> cut;
    if (c.cut) {
        cut = std::make_shared<OldCut>();
        cut->params = c.otherParams ? chunkParamsForAverage(2048) : params;
        std::FILE* file = std::fopen((folder / "pack.bin").string().c_str(), "rb");
        ASSERT_NE(file, nullptr);
        cut->stamp = *platform::stampOfOpenFile(file);
        chunkStream(file, cut->params, [&](std::uint64_t offset, std::uint32_t length, const ChunkHash& hash) {
            cut->chunks.push_back(OldCutChunk{hash, length, offset});
        });
        std::fclose(file);
        if (c.stampChanged) cut->stamp.modified += 1;
    }
    const std::optional<std::uint64_t> before = test::bytesReadSoFar();
    PatchRequest request{"pack.bin",
                         server.url("/pack.bin"),
                         sha256Hex(indexBytes),
                         spoolPathFor("pack.bin"),
                         ExpectedDigest::fromManifest(test::md5Hex(newBytes), {}),
                         60000,
                         {},
                         nullptr,
                         cut};
    BodyFuture future = startPatchRequest(request);
    BodyResult result = take(future);
    const std::optional<std::uint64_t> after = test::bytesReadSoFar();
    ASSERT_TRUE(result.hasBody()) << result.outcome().error;
    EXPECT_TRUE(result.outcome().patched) << result.outcome().error;
    EXPECT_TRUE(test::readFile(result.releaseSpool()->path()) == newBytes);
    std::size_t indexRequests = 0;
    std::size_t rangeRequests = 0;
    for (const std::string& path : server.requestedPaths()) {
        if (path == "/pack.bin.corvane-chunks") ++indexRequests;
        if (path == "/pack.bin") ++rangeRequests;
    }
    EXPECT_EQ(indexRequests, c.indexRequests);
    EXPECT_EQ(rangeRequests, 1u) << "the three changed stretches in one request";
    EXPECT_EQ(result.outcome().requests, c.indexRequests + 1);
    // The first ask runs a little past the index: at most a sixteenth more.
    if (c.cut) {
        EXPECT_LT(indexServed.load(), indexBytes.size() + indexBytes.size() / 8);
    }
#ifndef _WIN32
    // Wine's file reads do not show in the process's read bytes: counted on
    // Linux only.
    if (before && after) {
        // Copying the old bytes reads it once; cutting it again, twice.
        const std::uint64_t read = *after - *before;
        if (c.cutReused) {
            EXPECT_LT(read, Size + Size / 2) << "the old copy was cut again";
        } else {
            EXPECT_GT(read, 2 * Size - Size / 8) << "a cut that does not fit was used";
        }
    }
#else
    (void)before;
    (void)after;
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, FilePatchVerifiedCut,
                         ::testing::Values(CutCase{"cut_at_verification", true, false, false, true, 1},
                                           CutCase{"changed_since_it_was_cut", true, true, false, false, 1},
                                           // Half as many chunks: the first ask, sized by them, falls short.
                                           CutCase{"cut_with_other_parameters", true, false, true, false, 2},
                                           CutCase{"no_cut_index_past_the_least_ask", false, false, false, false, 2}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(FilePatchRequests, ARangeIgnoredIsFetchedOnceAndAWrongWholeBodyFailsTheAttempt) {
    const ChunkParams params = chunkParamsForAverage(4096);
    const std::string oldBytes = randomBytes(FileBytes, 5);
    const std::string newBytes = edited(oldBytes);
    const std::string indexBytes = serializeChunkIndex(indexOf(newBytes, params));
    LoopbackServer server;
    server.reply("/pack.bin.corvane-chunks", Reply(200, indexBytes));
    server.reply("/pack.bin", Reply(200, newBytes + "x"));  // not the file the manifest names
    test::TempDir folder;
    test::CurrentDirectory inside(folder.path());
    test::writeFile(folder / "pack.bin", oldBytes);
    PatchRequest request{"pack.bin",
                         server.url("/pack.bin"),
                         sha256Hex(indexBytes),
                         spoolPathFor("pack.bin"),
                         ExpectedDigest::fromManifest(test::md5Hex(newBytes), {}),
                         60000,
                         {}};
    BodyFuture future = startPatchRequest(request);
    BodyResult result = take(future);
    EXPECT_FALSE(result.hasBody());
    EXPECT_EQ(server.requestedPaths().size(), 2u) << "the index and one answer, never a second whole body";
    EXPECT_FALSE(std::filesystem::exists(folder / "pack.bin.corvane-part"));
    EXPECT_EQ(test::readFile(folder / "pack.bin"), oldBytes);
}

// Chunks overwritten in place, with a hinted index: only the hint blocks that
// changed are fetched, whatever the chunks around them; hints that lie or
// cannot be had cost bytes (the chunks whole), never a wrong file.
enum class HintsServed { ranged, wholeIndexOnly, lying, missing };
enum class Fetched { changedBlocks, changedChunks, lackingChunks };

struct HintCase {
    const char* name;
    HintsServed hints;
    Fetched expect;
};

std::ostream& operator<<(std::ostream& out, const HintCase& c) { return out << c.name; }

class FilePatchHints : public ::testing::TestWithParam<HintCase> {};

TEST_P(FilePatchHints, FetchOnlyTheChangedBlocksOfChunksOverwrittenInPlace) {
    const HintCase& c = GetParam();
    constexpr std::uint32_t Block = 512;
    const ChunkParams params = chunkParamsForAverage(4096);
    const std::string oldBytes = randomBytes(FileBytes, 31);
    std::string newBytes = oldBytes;
    for (std::size_t at : {100123u, 400000u, 800500u}) newBytes.replace(at, 700, randomBytes(700, at));
    ChunkIndex index = indexOf(newBytes, params);
    index.hintBlock = Block;
    const std::string vouched = serializeChunkIndex(index);
    const auto hintsOf = [&](const std::string& bytes) {
        ChunkHintMaker maker(Block);
        maker.update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        return serializeChunkHints(maker.finish());
    };
    // Lying hints say every block is as it was.
    const std::string indexFile =
        vouched + (c.hints == HintsServed::missing ? "" : hintsOf(c.hints == HintsServed::lying ? oldBytes : newBytes));

    LoopbackServer server;
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::uint64_t> indexServed{0};
    server.fallback([&](const RecordedRequest& request) {
        if (request.path == "/pack.bin") return answerFor(newBytes, request, RangeMode::multipart, served);
        if (request.path != "/pack.bin.corvane-chunks") return Reply(404, "not here");
        if (c.hints == HintsServed::wholeIndexOnly) return Reply(200, indexFile);
        for (const Range& range : rangesOf(request.header("Range")))
            if (range.first >= indexFile.size()) return Reply(416, "");
        const std::vector<Range> ranges = rangesOf(request.header("Range"));
        if (ranges.size() == 1 && ranges[0].last >= indexFile.size()) {
            // Cut at the end, as servers do.
            const std::string piece = indexFile.substr(ranges[0].first);
            return Reply(
                206, piece,
                {{"Content-Range", "bytes " + std::to_string(ranges[0].first) + "-" +
                                       std::to_string(indexFile.size() - 1) + "/" + std::to_string(indexFile.size())}});
        }
        return answerFor(indexFile, request, RangeMode::multipart, indexServed);
    });

    test::TempDir folder;
    test::CurrentDirectory inside(folder.path());
    test::writeFile(folder / "pack.bin", oldBytes);
    PatchRequest request{"pack.bin",
                         server.url("/pack.bin"),
                         sha256Hex(vouched),
                         spoolPathFor("pack.bin"),
                         ExpectedDigest::fromManifest(test::md5Hex(newBytes), {}),
                         60000,
                         {}};
    BodyFuture future = startPatchRequest(request);
    BodyResult result = take(future);
    ASSERT_TRUE(result.hasBody()) << result.outcome().error;
    const std::unique_ptr<SpooledBody> spool = result.releaseSpool();
    EXPECT_TRUE(test::readFile(spool->path()) == newBytes);
    EXPECT_TRUE(result.outcome().patched) << result.outcome().error;

    std::uint64_t changedBlocks = 0;
    for (std::size_t at = 0; at < newBytes.size(); at += Block)
        if (newBytes.compare(at, Block, oldBytes, at, Block) != 0) changedBlocks += Block;
    std::set<std::pair<std::uint32_t, ChunkHash>> held;
    for (const ChunkEntry& chunk : indexOf(oldBytes, params).chunks) held.insert({chunk.length, chunk.hash});
    // Chunks the old file lacks, and those of them whose bytes really differ
    // from the old ones at the same place (the others only moved a cut).
    std::uint64_t lacking = 0;
    std::uint64_t changedChunks = 0;
    std::uint64_t at = 0;
    for (const ChunkEntry& chunk : index.chunks) {
        if (held.count({chunk.length, chunk.hash}) == 0) {
            lacking += chunk.length;
            if (newBytes.compare(at, chunk.length, oldBytes, at, chunk.length) != 0) changedChunks += chunk.length;
        }
        at += chunk.length;
    }
    EXPECT_LT(changedBlocks * 2, lacking) << "the test's edits must leave room to save";
    const std::uint64_t expected = c.expect == Fetched::changedBlocks   ? changedBlocks
                                   : c.expect == Fetched::changedChunks ? changedChunks
                                                                        : lacking;
    EXPECT_EQ(served.load(), expected);
    EXPECT_EQ(result.outcome().reusedBytes, newBytes.size() - expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilePatchHints,
    ::testing::Values(HintCase{"hints fetched by range", HintsServed::ranged, Fetched::changedBlocks},
                      HintCase{"whole index with its hints", HintsServed::wholeIndexOnly, Fetched::changedBlocks},
                      // Every changed chunk fails its check and is fetched whole.
                      HintCase{"hints that lie", HintsServed::lying, Fetched::changedChunks},
                      HintCase{"no hints after the index", HintsServed::missing, Fetched::lackingChunks}));

// Chunks from another stale file's old copy (a pack split, merged or renamed
// by the release): the new file takes the first part of its own old copy, when
// it has one, and the rest from another file's, fetching only what neither
// holds. The other file is changed while the patch waits for its ranges: by
// its own install (renamed over, as the scheduler's next step may do), which
// the open copy does not see, or in place, which the chunk check catches.
enum class OwnOld { none, held };
enum class OtherChange { none, installedOver, overwrittenInPlace };

struct OtherCopyCase {
    const char* name;
    OwnOld own;
    OtherChange change;
    bool expectPatched;
    std::size_t otherLead = 0;  // bytes the other copy has before what the new file takes
};

std::ostream& operator<<(std::ostream& out, const OtherCopyCase& c) { return out << c.name; }

class FilePatchFromOtherFiles : public ::testing::TestWithParam<OtherCopyCase> {};

TEST_P(FilePatchFromOtherFiles, FetchesOnlyWhatNoOldCopyHolds) {
    const OtherCopyCase& c = GetParam();
    const ChunkParams params = chunkParamsForAverage(4096);
    const std::string ownOld = randomBytes(600000, 21);
    const std::string otherOld = randomBytes(c.otherLead, 26) + randomBytes(FileBytes, 22);
    std::string newBytes = ownOld + otherOld.substr(c.otherLead + 300000, 700000);
    newBytes.insert(900000, randomBytes(3000, 23));
    const std::string indexBytes = serializeChunkIndex(indexOf(newBytes, params));

    test::TempDir folder;
    test::CurrentDirectory inside(folder.path());
    if (c.own == OwnOld::held) test::writeFile(folder / "pack.bin", ownOld);
    test::writeFile(folder / "other.bin", otherOld);
    auto others = std::make_shared<OldCopies>(std::vector<std::string>{"pack.bin", "other.bin"});
    ASSERT_EQ(others->size(), c.own == OwnOld::held ? 2u : 1u);

    LoopbackServer server;
    std::atomic<std::uint64_t> served{0};
    std::atomic<bool> changed{false};
    server.fallback([&](const RecordedRequest& request) {
        if (request.path == "/pack.bin.corvane-chunks") return Reply(200, indexBytes);
        if (request.path != "/pack.bin") return Reply(404, "not here");
        // By the first range request the old copies are cut.
        if (request.hasHeader("Range") && !changed.exchange(true)) {
            if (c.change == OtherChange::installedOver) {
                installFile("other.bin", std::make_unique<std::string>(randomBytes(otherOld.size(), 24)));
            } else if (c.change == OtherChange::overwrittenInPlace) {
                std::FILE* file = std::fopen("other.bin", "r+b");
                const std::string bytes = randomBytes(otherOld.size(), 25);
                std::fwrite(bytes.data(), 1, bytes.size(), file);
                std::fclose(file);
            }
        }
        return answerFor(newBytes, request, RangeMode::multipart, served);
    });

    TransferCounters counters;
    std::atomic<bool> announced{false};
    PatchRequest request{"pack.bin",
                         server.url("/pack.bin"),
                         sha256Hex(indexBytes),
                         spoolPathFor("pack.bin"),
                         ExpectedDigest::fromManifest(test::md5Hex(newBytes), {}),
                         60000,
                         TransferReport{&counters, &announced},
                         others};
    BodyFuture future = startPatchRequest(request);
    BodyResult result = take(future);
    ASSERT_TRUE(result.hasBody()) << result.outcome().error;
    const std::unique_ptr<SpooledBody> spool = result.releaseSpool();
    EXPECT_TRUE(test::readFile(spool->path()) == newBytes);
    EXPECT_EQ(result.outcome().patched, c.expectPatched) << result.outcome().error;
    if (!c.expectPatched) return;

    std::set<std::pair<std::uint32_t, ChunkHash>> held;
    for (const std::string* old : {&ownOld, &otherOld}) {
        if (old == &ownOld && c.own == OwnOld::none) continue;
        for (const ChunkEntry& chunk : indexOf(*old, params).chunks) held.insert({chunk.length, chunk.hash});
    }
    std::uint64_t lacking = 0;
    for (const ChunkEntry& chunk : indexOf(newBytes, params).chunks)
        if (held.count({chunk.length, chunk.hash}) == 0) lacking += chunk.length;
    EXPECT_EQ(served.load(), lacking);
    EXPECT_LT(lacking, c.own == OwnOld::held ? 40000u : 640000u);
    EXPECT_EQ(result.outcome().reusedBytes, newBytes.size() - lacking);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilePatchFromOtherFiles,
    ::testing::Values(
        OtherCopyCase{"merged with its own old copy", OwnOld::held, OtherChange::none, true},
        OtherCopyCase{"split off, no old copy of its own", OwnOld::none, OtherChange::none, true},
        // Far past where a file's own old copy would be given up as unrelated.
        OtherCopyCase{"split off the end of a larger pack", OwnOld::none, OtherChange::none, true, 17u << 20},
        OtherCopyCase{"other file installed over meanwhile", OwnOld::held, OtherChange::installedOver, true},
        // Its chunks no longer match: the whole file, fetched in the same attempt.
        OtherCopyCase{"other file overwritten in place", OwnOld::held, OtherChange::overwrittenInPlace, false}));

// A server can hold a patch far longer than the whole download it stands for
// (every answer just under the stall limit), or make it ask without end (one
// range per multi-range request, hints that lie): the patch is bounded by the
// whole-file limit and by a few requests per group of its plan, then gives way
// to the whole download in the same attempt, and the file installed is right.
enum class Edits { threeRegions, scatteredBytes };
enum class Hints { none, lying };

struct BoundCase {
    const char* name;
    Edits edits;
    RangeMode mode;
    Hints hints;
    int holdMs;            // each range request's answer held this long
    std::int64_t limitMs;  // the attempt's whole-file limit
    const char* why;       // in the outcome's error
    std::size_t maxRangeRequests;
};

std::ostream& operator<<(std::ostream& out, const BoundCase& c) { return out << c.name; }

class FilePatchBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(FilePatchBounds, AServerThatHoldsOrMultipliesThePatchGetsTheWholeDownload) {
    const BoundCase& c = GetParam();
    constexpr std::uint32_t Block = 512;
    const ChunkParams params = chunkParamsForAverage(4096);
    const std::string oldBytes = randomBytes(8u << 20, 41);
    std::string newBytes = oldBytes;
    if (c.edits == Edits::threeRegions) {
        for (std::size_t at : {1000000u, 4000000u, 7000000u}) newBytes.replace(at, 6000, randomBytes(6000, at));
    } else {
        // 128 bytes changed, 64 KiB apart: 128 chunks to fetch, 128 hint blocks.
        for (std::size_t at = 30000; at < newBytes.size(); at += 65536) newBytes[at] = static_cast<char>(~newBytes[at]);
    }
    ChunkIndex index = indexOf(newBytes, params);
    std::string indexFile;
    if (c.hints == Hints::lying) {
        index.hintBlock = Block;
        ChunkHintMaker maker(Block);  // every block as it was
        maker.update(reinterpret_cast<const std::uint8_t*>(oldBytes.data()), oldBytes.size());
        indexFile = serializeChunkIndex(index) + serializeChunkHints(maker.finish());
    } else {
        indexFile = serializeChunkIndex(index);
    }
    const std::string vouched = serializeChunkIndex(index);

    LoopbackServer server;
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::size_t> rangeRequests{0};
    std::atomic<std::size_t> wholeRequests{0};
    server.fallback([&](const RecordedRequest& request) {
        const bool ranged = request.hasHeader("Range");
        Reply reply(404, "not here");
        if (request.path == "/pack.bin") reply = answerFor(newBytes, request, c.mode, served);
        if (request.path == "/pack.bin.corvane-chunks") reply = answerFor(indexFile, request, c.mode, served);
        if (ranged) {
            ++rangeRequests;
            reply.delayMs = c.holdMs;
        } else if (request.path == "/pack.bin") {
            ++wholeRequests;
        }
        return reply;
    });

    test::TempDir folder;
    test::CurrentDirectory inside(folder.path());
    test::writeFile(folder / "pack.bin", oldBytes);
    PatchRequest request{"pack.bin",
                         server.url("/pack.bin"),
                         sha256Hex(vouched),
                         spoolPathFor("pack.bin"),
                         ExpectedDigest::fromManifest(test::md5Hex(newBytes), {}),
                         c.limitMs,
                         {}};
    const auto start = std::chrono::steady_clock::now();
    BodyFuture future = startPatchRequest(request);
    BodyResult result = take(future);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.hasBody()) << result.outcome().error;
    EXPECT_FALSE(result.outcome().patched);
    EXPECT_NE(result.outcome().error.find(c.why), std::string::npos) << result.outcome().error;
    EXPECT_LE(rangeRequests.load(), c.maxRangeRequests);
    EXPECT_EQ(wholeRequests.load(), 1u);
    // The patch's share of the attempt ends at the limit; the whole download
    // on loopback takes moments.
    EXPECT_LT(elapsed, std::chrono::milliseconds(c.limitMs + 1500));
    EXPECT_EQ(installFile("pack.bin", std::move(result)), "pack.bin");
    EXPECT_TRUE(test::readFile(folder / "pack.bin") == newBytes);
}

INSTANTIATE_TEST_SUITE_P(Table, FilePatchBounds,
                         ::testing::Values(
                             // Six answers of 700 ms each would take 4.2 s: the patch gets 2 s.
                             BoundCase{"every answer held", Edits::threeRegions, RangeMode::firstOnly, Hints::none, 700,
                                       2000, "the patch took longer than a whole download may", 3},
                             BoundCase{"one range per answer, hints that lie", Edits::scatteredBytes,
                                       RangeMode::firstOnly, Hints::lying, 0, 60000,
                                       "the patch needs more requests than it is worth", 16},
                             BoundCase{"hints that lie", Edits::scatteredBytes, RangeMode::multipart, Hints::lying, 0,
                                       60000, "the patch needs more requests than it is worth", 16}));

// An index asked for ahead, while verification reads the old copy: the patch
// of that file takes the answer on the connection the warm-up opened; a
// warm-up that fails leaves the patch to ask as it would have.
enum class WarmUpServed { answered, refused, cutOff };

struct WarmUpCase {
    const char* name;
    WarmUpServed served;
    std::size_t indexRequests;
};

std::ostream& operator<<(std::ostream& out, const WarmUpCase& c) { return out << c.name; }

class FilePatchWarmUp : public ::testing::TestWithParam<WarmUpCase> {};

TEST_P(FilePatchWarmUp, ThePatchTakesTheIndexAskedAheadOrAsksItself) {
    const WarmUpCase& c = GetParam();
    const ChunkParams params = chunkParamsForAverage(4096);
    const std::string oldBytes = randomBytes(FileBytes, 41);
    const std::string newBytes = edited(oldBytes);
    const std::string indexBytes = serializeChunkIndex(indexOf(newBytes, params));
    LoopbackServer server;
    std::atomic<std::uint64_t> served{0};
    std::atomic<int> indexAsked{0};
    server.fallback([&](const RecordedRequest& request) {
        if (request.path == "/pack.bin") return answerFor(newBytes, request, RangeMode::multipart, served);
        if (request.path != "/pack.bin.corvane-chunks") return Reply(404, "not here");
        if (indexAsked++ == 0 && c.served == WarmUpServed::refused) return Reply(503, "busy");
        Reply reply = answerFor(indexBytes, request, RangeMode::multipart, served);
        if (indexAsked.load() == 1 && c.served == WarmUpServed::cutOff) reply.cutAfter = reply.body.size() / 2;
        return reply;
    });
    test::TempDir folder;
    test::CurrentDirectory inside(folder.path());
    test::writeFile(folder / "pack.bin", oldBytes);
    PatchRequest request{"pack.bin",
                         server.url("/pack.bin"),
                         sha256Hex(indexBytes),
                         spoolPathFor("pack.bin"),
                         ExpectedDigest::fromManifest(test::md5Hex(newBytes), {}),
                         60000,
                         {}};
    BodyResult result(BodyFailed);
    {
        PatchWarmUps warmUps;
        ASSERT_TRUE(warmUps.start(request.url, request.indexDigest, newBytes.size()));
        // Verification still reading: the warm-up's answer is in before the patch starts.
        for (int i = 0; i < 500 && server.requests().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        BodyFuture future = startPatchRequest(request);
        result = take(future);
    }
    ASSERT_TRUE(result.hasBody()) << result.outcome().error;
    EXPECT_TRUE(result.outcome().patched) << result.outcome().error;
    EXPECT_TRUE(test::readFile(result.releaseSpool()->path()) == newBytes);
    const std::vector<RecordedRequest> requests = server.requests();
    std::size_t indexRequests = 0;
    std::set<int> connections;
    for (const RecordedRequest& asked : requests) {
        if (asked.path == "/pack.bin.corvane-chunks") ++indexRequests;
        connections.insert(asked.remotePort);
    }
    EXPECT_EQ(indexRequests, c.indexRequests);
    EXPECT_EQ(requests.size(), c.indexRequests + 1) << "the index and one request for the three stretches";
    EXPECT_EQ(result.outcome().requests, requests.size()) << "the warm-up's request is the patch's";
    // A failed answer's connection is not kept (an error page is not read
    // to its end): the patch asks on a new one.
    EXPECT_EQ(connections.size(), c.served == WarmUpServed::answered ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, FilePatchWarmUp,
                         ::testing::Values(WarmUpCase{"answered", WarmUpServed::answered, 1},
                                           WarmUpCase{"refused", WarmUpServed::refused, 2},
                                           WarmUpCase{"cut_off", WarmUpServed::cutOff, 2}),
                         [](const ::testing::TestParamInfo<WarmUpCase>& info) { return std::string(info.param.name); });

// A file found current after all is never patched: its warm-up costs that
// one request, and is dropped with the run. Each patch thread holds at most
// one at a time, one per file.
TEST(FilePatchWarmUps, AreBoundedAndDroppedWhenNoPatchTakesThem) {
    LoopbackServer server;
    server.fallback([](const RecordedRequest&) {
        return Reply(206, std::string(100, 'i'), {{"Content-Range", "bytes 0-99/100"}});
    });
    {
        PatchWarmUps warmUps;
        EXPECT_TRUE(warmUps.start(server.url("/a.bin"), std::string(64, 'a'), FileBytes));
        EXPECT_FALSE(warmUps.start(server.url("/a.bin"), std::string(64, 'a'), FileBytes)) << "one per file";
        EXPECT_TRUE(warmUps.start(server.url("/b.bin"), std::string(64, 'b'), FileBytes));
        EXPECT_FALSE(warmUps.start(server.url("/c.bin"), std::string(64, 'c'), FileBytes)) << "one per patch thread";
        for (int i = 0; i < 500 && server.requests().size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Dropped with the run: the threads take new ones.
    for (int i = 0; i < 100; ++i) {
        PatchWarmUps next;
        if (next.start(server.url("/c.bin"), std::string(64, 'c'), FileBytes)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_LT(i, 99) << "the threads' warm-ups were never let go";
    }
    const std::vector<std::string> paths = server.requestedPaths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/a.bin.corvane-chunks"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/b.bin.corvane-chunks"), 1);
    for (const std::string& path : paths) EXPECT_NE(path.find(".corvane-chunks"), std::string::npos) << path;
}

}  // namespace
}  // namespace corvane

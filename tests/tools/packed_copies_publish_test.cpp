// updater-manifest's compressed copies and deltas: written beside the files
// they serve and named on their entries as the updater reads them, a delta
// per earlier version that changed (none for a file that is new, that did not
// change or that no delta beats), the same bytes for the same inputs; and
// the symbolic links of a tree named all at once, or left out on request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/packed_ways.h"
#include "run/channel/manifest.h"
#include "tools_test_support.h"

namespace corvane::toolstest {
namespace {
namespace fs = std::filesystem;

using test::randomBytes;
using test::sha256Hex;

// Runs the manifest tool on the release folder, writing the manifest into that same folder. The
// serial is fixed at 1, so two runs over the same inputs have no reason to differ there. The
// result is returned unchecked: callers test the exit code, since some of them expect a refusal.
ProgramResult publish(const fs::path& release, const std::vector<std::string>& extra = {}) {
    ProgramRun run;
    run.arguments = {MANIFEST_TOOL, release.string(), "-o", (release / MANIFEST_NAME).string(), "--serial", "1"};
    run.arguments.insert(run.arguments.end(), extra.begin(), extra.end());
    return runProgram(run);
}

// Parses a written manifest with the parser from run/channel and indexes the entries by path. A
// parse failure is recorded but does not stop the caller, because gtest's ASSERT macros need a
// function returning void. Should a path occur twice, the later entry would replace the earlier
// one, so the size checks in the tests count distinct paths.
std::map<std::string, FileEntry> entriesOf(const fs::path& manifest) {
    PendingQueue queue;
    EXPECT_TRUE(parseManifest(readFile(manifest), queue));
    std::map<std::string, FileEntry> entries;
    for (FileEntry& entry : queue) entries[entry.path] = std::move(entry);
    return entries;
}

// Builds text that compresses well yet depends only on the size and seed. A noise byte picks one
// of 50 words: 137 gives 137 % 50 = 37, so "w37 ". Without the unsigned cast, bytes above 127
// could turn negative where char is signed and yield words such as "w-19".
std::string words(std::size_t size, std::uint32_t seed) {
    const std::string noise = randomBytes(size, seed);
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += "w" + std::to_string(static_cast<unsigned char>(noise[i % noise.size()]) % 50) + " ";
    // The loop stops at or just past the size, so this cuts the last word to land on it exactly.
    text.resize(size);
    return text;
}

// Overwrites 500 bytes, starting a third of the way in, with other words. A 300000-byte text
// changes from offset 100000 to 100499 and keeps its length.
std::string changed(std::string text, std::uint32_t seed) {
    text.replace(text.size() / 3, 500, words(500, seed));
    return text;
}

// A missing file ends only this helper, not the test that called it; the failure is still
// recorded.
void expectDescribes(const PackedCopy& copy, const fs::path& file) {
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::string bytes = readFile(file);
    EXPECT_EQ(copy.size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(copy.sha256, sha256Hex(bytes));
    EXPECT_EQ(copy.md5, md5Hex(bytes));
}

// Three trees for the tool to work on: two earlier versions and the release. Members initialise in
// declaration order, so root must stay ahead of the paths built from it, and each game text ahead
// of the one derived from it. Both changes hit the same 500-byte range, so game3 differs from
// game1 in that one block alone.
class PackedPublishing : public ::testing::Test {
protected:
    TempFolder root;
    fs::path release = root / "release";
    fs::path v1 = root / "v1";
    fs::path v2 = root / "v2";
    const std::string game1 = words(300000, 1);
    const std::string game2 = changed(game1, 2);
    const std::string game3 = changed(game2, 3);

    void SetUp() override {
        writeFile(v1 / "bin/game", game1);
        writeFile(v1 / "gone.txt", words(5000, 4));
        writeFile(v2 / "bin/game", game2);
        writeFile(v2 / "same.txt", words(8000, 5));
        writeFile(release / "bin/game", game3);
        // The same size and seed as in v2 give identical bytes, which makes this the unchanged
        // file.
        writeFile(release / "same.txt", words(8000, 5));
        writeFile(release / "new.txt", words(9000, 6));
        writeFile(release / "noise.bin", randomBytes(50000, 7));
    }
};

TEST_F(PackedPublishing, WritesADeltaPerEarlierVersionAndACompressedCopy) {
    // The newer version is passed first. The deltas are expected in the order of the --previous
    // options, hence game2's hash at index 0 and game1's at index 1.
    const ProgramResult result = publish(release, {"--previous", v2.string(), "--previous", v1.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto entries = entriesOf(release / MANIFEST_NAME);
    // The four files SetUp wrote to the release; neither the manifest nor the copies beside them
    // are counted.
    ASSERT_EQ(entries.size(), 4u);

    const FileEntry& game = entries.at("bin/game");
    expectDescribes(game.packed->compressed, release / "bin/game.corvane-zst");
    // Must be fatal: the next lines index both deltas.
    ASSERT_EQ(game.packed->deltas.size(), 2u);
    EXPECT_EQ(game.packed->deltas[0].baseMd5, md5Hex(game2));
    EXPECT_EQ(game.packed->deltas[1].baseMd5, md5Hex(game1));
    for (const DeltaCopy& delta : game.packed->deltas) {
        // A delta's file name carries the MD5 of the version it starts from, so deltas for several
        // bases can lie beside one file.
        expectDescribes(delta.copy, release / ("bin/game." + delta.baseMd5 + ".corvane-delta"));
        EXPECT_LT(delta.copy.size * 4, game.packed->compressed.size) << "a delta of a small change is small";
    }
    // Unchanged since the last release, new in this one, or not shrinking:
    // no delta, and no copy for bytes zstd cannot shrink.
    EXPECT_TRUE(entries.at("same.txt").packed->deltas.empty());
    EXPECT_TRUE(entries.at("same.txt").packed->compressed.usable());
    EXPECT_TRUE(entries.at("new.txt").packed->deltas.empty());
    EXPECT_FALSE(entries.at("noise.bin").packed->any());
    EXPECT_FALSE(fs::exists(release / "noise.bin.corvane-zst"));
    // A file found only in an earlier version is not carried into the release.
    EXPECT_FALSE(fs::exists(release / "gone.txt"));
    // The plain files stay published as they were.
    EXPECT_EQ(readFile(release / "bin/game"), game3);
}

TEST_F(PackedPublishing, NoDeltaWhereNoneBeatsTheCompressedCopy) {
    // An earlier version with nothing in common with the new one.
    writeFile(v1 / "bin/game", randomBytes(300000, 9));
    ASSERT_EQ(publish(release, {"--previous", v1.string()}).exitCode, 0);
    // Copied, not bound to a reference: the map is a temporary and is gone at the end of this
    // statement.
    const FileEntry game = entriesOf(release / MANIFEST_NAME).at("bin/game");
    EXPECT_TRUE(game.packed->compressed.usable());
    EXPECT_TRUE(game.packed->deltas.empty());
    for (const fs::directory_entry& entry : fs::directory_iterator(release / "bin"))
        EXPECT_EQ(entry.path().string().find(".corvane-delta"), std::string::npos) << entry.path();
}

TEST_F(PackedPublishing, TheSameInputsGiveTheSameBytesAndTheCopiesAreNotReleaseFiles) {
    ASSERT_EQ(publish(release, {"--previous", v2.string(), "--previous", v1.string()}).exitCode, 0);
    const std::string first = readFile(release / MANIFEST_NAME);
    const std::string delta = readFile(release / ("bin/game." + md5Hex(game2) + ".corvane-delta"));
    const std::string copy = readFile(release / "bin/game.corvane-zst");
    // Only the manifest is removed. The copies of the first run stay in the folder, so an
    // identical second manifest also shows that they were not picked up as release files.
    fs::remove(release / MANIFEST_NAME);
    ASSERT_EQ(publish(release, {"--previous", v2.string(), "--previous", v1.string()}).exitCode, 0);
    EXPECT_EQ(readFile(release / MANIFEST_NAME), first);
    // Compared inside EXPECT_TRUE so that a mismatch does not dump binary content into the test
    // output.
    EXPECT_TRUE(readFile(release / ("bin/game." + md5Hex(game2) + ".corvane-delta")) == delta);
    EXPECT_TRUE(readFile(release / "bin/game.corvane-zst") == copy);
}

// A rebuilt executable: the same code with an address raised every 16 bytes.
std::string rebuiltFrom(std::string bytes) {
    // Raises one byte in 16, leaving unchanged runs of only 15 bytes. For 400000 bytes that is
    // 25000 edits: costly to express as matches, but a byte-wise difference against the old file
    // is just zeros and regular ones, which packs very small.
    for (std::size_t at = 7; at < bytes.size(); at += 16) bytes[at] = static_cast<char>(bytes[at] + 1);
    return bytes;
}

std::string kindOf(const fs::path& delta) {
    // A file shorter than eight bytes gives a shorter head and falls through to "unknown".
    const std::string head = readFile(delta).substr(0, 8);
    if (head == "CORVBSD1") return "bsdiff";
    if (head.compare(0, 4, "\x28\xb5\x2f\xfd") == 0) return "patch-from";
    return "unknown";
}

TEST(DeltaKinds, EachFileGetsTheSmallerKindAndTheSameBytesEachTime) {
    TempFolder root;
    // Random bytes barely compress by themselves, so a small delta here can only come from the
    // likeness to the earlier version.
    const std::string executable = randomBytes(400000, 11);
    std::string data = randomBytes(100000, 12);
    writeFile(root / "v1/bin/game.exe", executable);
    writeFile(root / "v1/data.bin", data);
    data[50000] = static_cast<char>(data[50000] ^ 1);  // one byte: patch-from's two matches beat three blocks
    // Two separate folders get the same release and the same base, so their deltas can be compared
    // byte for byte at the end.
    for (const char* release : {"a", "b"}) {
        writeFile(root / release / "bin/game.exe", rebuiltFrom(executable));
        writeFile(root / release / "data.bin", data);
        ASSERT_EQ(publish(root / release, {"--previous", (root / "v1").string()}).exitCode, 0);
    }
    const std::string exeDelta = "bin/game.exe." + md5Hex(executable) + ".corvane-delta";
    // The base is generated again from its seed because data has been modified since; its hash now
    // would be the new version's and name no delta.
    const std::string dataDelta = "data.bin." + md5Hex(randomBytes(100000, 12)) + ".corvane-delta";
    EXPECT_EQ(kindOf(root / "a" / exeDelta), "bsdiff");
    EXPECT_EQ(kindOf(root / "a" / dataDelta), "patch-from");
    EXPECT_LT(fs::file_size(root / "a" / exeDelta), 2000u) << "a rebuild costs bsdiff almost nothing";
    const FileEntry exe = entriesOf(root / "a" / MANIFEST_NAME).at("bin/game.exe");
    ASSERT_EQ(exe.packed->deltas.size(), 1u);
    expectDescribes(exe.packed->deltas[0].copy, root / "a" / exeDelta);
    for (const std::string& delta : {exeDelta, dataDelta})
        EXPECT_TRUE(readFile(root / "a" / delta) == readFile(root / "b" / delta)) << delta;
}

TEST_F(PackedPublishing, NoCompressWritesNoCopies) {
    ASSERT_EQ(publish(release, {"--no-compress"}).exitCode, 0);
    // No --previous was given, so any() being false covers the compressed copies and there are no
    // bases for deltas.
    for (const auto& [path, entry] : entriesOf(release / MANIFEST_NAME)) EXPECT_FALSE(entry.packed->any()) << path;
    EXPECT_FALSE(fs::exists(release / "bin/game.corvane-zst"));
}

TEST_F(PackedPublishing, CheckSaysWhichWayEachFileWouldTakeAndTheBytes) {
    ASSERT_EQ(publish(release, {"--previous", v2.string(), "--previous", v1.string()}).exitCode, 0);
    const auto entries = entriesOf(release / MANIFEST_NAME);
    const fs::path install = root / "install";
    writeFile(install / "bin/game", game1);              // an earlier version: its delta
    writeFile(install / "same.txt", "edited by hand");   // no delta from it: the compressed copy
    writeFile(install / "noise.bin", "an older noise");  // nothing smaller: whole
    ProgramRun run;
    run.arguments = {MANIFEST_TOOL, "--check", install.string(), (release / MANIFEST_NAME).string()};
    const ProgramResult result = runProgram(run);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const FileEntry& game = entries.at("bin/game");
    // game1 came from v1, the second --previous, so its delta is at index 1; index 0 starts from
    // game2 and would not fit this install.
    const std::int64_t delta = game.packed->deltas[1].copy.size;
    const std::int64_t same = entries.at("same.txt").packed->compressed.size;
    const std::int64_t fresh = entries.at("new.txt").packed->compressed.size;
    // The whole of standard output is compared: one tab-separated line per file, in path order,
    // with the state, path, way and bytes to fetch. new.txt was never put in the install, hence
    // "missing"; noise.bin has no copy, so its full 50000 bytes count.
    EXPECT_EQ(result.out, "differs\tbin/game\tdelta\t" + std::to_string(delta) +
                              "\n"
                              "missing\tnew.txt\tcompressed\t" +
                              std::to_string(fresh) +
                              "\n"
                              "differs\tnoise.bin\twhole\t50000\n"
                              "differs\tsame.txt\tcompressed\t" +
                              std::to_string(same) + "\n");
    // The total goes to standard error. The leading comma and space anchor the number, so a longer
    // one merely ending in the same digits does not match.
    EXPECT_NE(result.err.find(", " + std::to_string(delta + same + fresh + 50000) + " bytes to fetch"),
              std::string::npos)
        << result.err;
}

TEST(LinksInARelease, EveryRefusedLinkIsNamedWithTheWayOut) {
    TempFolder root;
    const fs::path release = root / "release";
    writeFile(release / "lib/real.so", "bytes");
    writeFile(root / "outside.txt", "x");
    fs::create_symlink("/usr/lib/nothing-here.so", release / "lib/absolute.so");
    fs::create_symlink(root / "outside.txt", release / "lib/out.txt");
    // A relative link that stays inside the release. The first run is not required to name it, but
    // --skip-links must leave it out like the others.
    fs::create_symlink("real.so", release / "lib/inside.so");
    const ProgramResult refused = publish(release);
    EXPECT_EQ(refused.exitCode, 2);
    for (const std::string name : {"lib/absolute.so", "lib/out.txt"}) {
        // Both names are looked for in the output of a single run, so a tool that stopped at the
        // first bad link would fail here.
        EXPECT_NE(refused.err.find(name + ": "), std::string::npos) << refused.err;
    }
    EXPECT_NE(refused.err.find("--skip-links"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--exclude"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(release / MANIFEST_NAME)) << "nothing published half";

    const ProgramResult skipped = publish(release, {"--skip-links"});
    ASSERT_EQ(skipped.exitCode, 0) << skipped.err;
    for (const std::string name : {"lib/absolute.so", "lib/out.txt", "lib/inside.so"})
        EXPECT_NE(skipped.err.find("warning: " + name + ": a symbolic link, left out"), std::string::npos)
            << skipped.err;
    const auto entries = entriesOf(release / MANIFEST_NAME);
    // Only the regular file remains: inside.so is not published as a second copy of real.so.
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.count("lib/real.so"), 1u);
}

}  // namespace
}  // namespace corvane::toolstest

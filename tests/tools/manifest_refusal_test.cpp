// Trees the updater could not install safely: updater-manifest names every
// problem, exits with status 2 and leaves an earlier manifest as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "run/channel/manifest.h"
#include "tools_test_support.h"

namespace corvane::toolstest {
namespace {
namespace fs = std::filesystem;

// One way to spoil a release, with the message it must cause. The test calls make once
// release/data and outside/secret.txt exist, so a row can put a link into data without creating
// the folder first.
struct UnsafeTree {
    const char* name;
    std::function<void(const fs::path& release, const fs::path& outside)> make;
    // Control characters and bytes that are not UTF-8 appear as \x and two upper-case hex digits,
    // a tab as \x09, while a backslash in a name is shown as it is. When a folder's name is at
    // fault the path ends at that folder: line\x0Abreak, without the f inside it.
    std::string shownPath;  // as the message names it
    std::string why;        // a phrase of the message
};

// Each row adds a single problem to an otherwise good tree, so the refusal can have no other
// cause. Relative link targets are resolved from the link's own folder: ../../outside from
// release/data is the outside folder beside the release. Many of these names cannot be created on
// Windows, so the table needs a Linux file system.
const std::vector<UnsafeTree> unsafeTrees = {
    {"relative link out",
     [](const fs::path& r, const fs::path&) { fs::create_symlink("../../outside/secret.txt", r / "data/leak"); },
     "data/leak", "leading out of the release folder"},
    {"absolute link out",
     [](const fs::path& r, const fs::path& o) { fs::create_symlink(o / "secret.txt", r / "leak"); }, "leak",
     "leading out of the release folder"},
    {"folder link out", [](const fs::path& r, const fs::path& o) { fs::create_directory_symlink(o, r / "data/more"); },
     "data/more", "leading out of the release folder"},
    {"broken link", [](const fs::path& r, const fs::path&) { fs::create_symlink("nowhere", r / "data/dangling"); },
     "data/dangling", "broken symbolic link"},
    {"link loop", [](const fs::path& r, const fs::path&) { fs::create_directory_symlink("..", r / "data/up"); },
     "data/up", "loop"},
    {"tab in a name", [](const fs::path& r, const fs::path&) { writeFile(r / "data/a\tb.txt", "x"); },
     "data/a\\x09b.txt", "control character"},
    {"line break in a folder name", [](const fs::path& r, const fs::path&) { writeFile(r / "line\nbreak/f", "x"); },
     "line\\x0Abreak", "control character"},
    {"DEL in a name", [](const fs::path& r, const fs::path&) { writeFile(r / "del\x7f", "x"); }, "del\\x7F",
     "control character"},
    {"backslash", [](const fs::path& r, const fs::path&) { writeFile(r / "data/win\\style.txt", "x"); },
     "data/win\\style.txt", "backslash"},
    {"not UTF-8", [](const fs::path& r, const fs::path&) { writeFile(r / "latin1-\xe9t\xe9.txt", "x"); },
     "latin1-\\xE9t\\xE9.txt", "not valid UTF-8"},
    {"drive-like top name", [](const fs::path& r, const fs::path&) { writeFile(r / "c:boot.ini", "x"); }, "c:boot.ini",
     "skip this path as unsafe"},
    {"named pipe", [](const fs::path& r, const fs::path&) { ASSERT_EQ(mkfifo((r / "data/pipe").c_str(), 0644), 0); },
     "data/pipe", "neither a regular file nor a folder"},
    {"the spool suffix", [](const fs::path& r, const fs::path&) { writeFile(r / "data/pack.pak.corvane-part", "x"); },
     "data/pack.pak.corvane-part", "reserves for its working files"},
    {"the aside suffix", [](const fs::path& r, const fs::path&) { writeFile(r / ("bin/x.dll" ASIDE_SUFFIX), "x"); },
     "bin/x.dll" ASIDE_SUFFIX, "reserves for its working files"},
    {"the chunk index suffix",
     [](const fs::path& r, const fs::path&) { writeFile(r / "data/pack.pak.corvane-chunks", "x"); },
     "data/pack.pak.corvane-chunks", "the suffix of the chunk indexes"},
    {"the resume note suffix",
     [](const fs::path& r, const fs::path&) { writeFile(r / "data/pack.pak.corvane-part.corvane-resume", "x"); },
     "data/pack.pak.corvane-part.corvane-resume", "reserves for its working files"},
    {"a working suffix in capitals (the same name on Windows)",
     [](const fs::path& r, const fs::path&) { writeFile(r / "data/pack.pak.CORVANE-PART", "x"); },
     "data/pack.pak.CORVANE-PART", "reserves for its working files"},
    {"a folder with the spool suffix",
     [](const fs::path& r, const fs::path&) { writeFile(r / "maps.corvane-part/m", "x"); }, "maps.corvane-part",
     "reserves for its working files"},
    {"the manifest's own name", [](const fs::path& r, const fs::path&) { writeFile(r / MANIFEST_NAME, "<files/>"); },
     MANIFEST_NAME, "the manifest's own name"},
    // What Windows cannot store: the updater there would open a device, write a
    // stream, or install two files under one name.
    {"device name", [](const fs::path& r, const fs::path&) { writeFile(r / "data/CON", "x"); }, "data/CON",
     "reserves for a device"},
    {"device name with an extension", [](const fs::path& r, const fs::path&) { writeFile(r / "bin/nul.dll", "x"); },
     "bin/nul.dll", "reserves for a device"},
    {"device name as a folder", [](const fs::path& r, const fs::path&) { writeFile(r / "lpt1/f.txt", "x"); }, "lpt1",
     "reserves for a device"},
    {"trailing dot", [](const fs::path& r, const fs::path&) { writeFile(r / "data/readme.", "x"); }, "data/readme.",
     "trailing dot or space"},
    {"trailing space", [](const fs::path& r, const fs::path&) { writeFile(r / "data/readme ", "x"); }, "data/readme ",
     "trailing dot or space"},
    {"colon (a stream on Windows)", [](const fs::path& r, const fs::path&) { writeFile(r / "data/a:b", "x"); },
     "data/a:b", "the character ':'"},
    {"question mark", [](const fs::path& r, const fs::path&) { writeFile(r / "what?.txt", "x"); }, "what?.txt",
     "the character '?'"},
    {"names differing only in case",
     [](const fs::path& r, const fs::path&) {
         // Needs a file system that tells case apart; elsewhere the second write would replace the
         // first and leave no clash. M sorts before m bytewise, and the refusal falls on the later
         // name, map.pak, and mentions the earlier.
         writeFile(r / "data/Map.pak", "x");
         writeFile(r / "data/map.pak", "y");
     },
     "data/map.pak", "differs only in case from Map.pak"},
    {"non-ASCII names differing only in case",
     [](const fs::path& r, const fs::path&) {
         // The same word with a capital and a small first letter, C3 89 against C3 A9 in UTF-8.
         // Folding only ASCII letters would miss it. The clash is between the two folders: the
         // files in them, a and b, have different names.
         writeFile(r / "\xC3\x89t\xC3\xA9/a", "x");
         writeFile(r / "\xC3\xA9t\xC3\xA9/b", "y");
     },
     "\xC3\xA9t\xC3\xA9", "differs only in case"},
    {"path past the classic limit",
     [](const fs::path& r, const fs::path&) {
         // 120 + 1 + 80 + 4 = 205 characters. That is below the 260 of Windows' MAX_PATH, but
         // MAX_PATH counts the install folder's own path too. The length is split over two names
         // because common Linux file systems allow at most 255 bytes in one.
         writeFile(r / std::string(120, 'a') / (std::string(80, 'b') + ".bin"), "x");
     },
     std::string(120, 'a') + "/" + std::string(80, 'b') + ".bin", "--allow-long-paths"},
};

// Runs the tool once per row in a fresh folder, so nothing from one unsafe tree can reach the
// next.
TEST(ManifestRefusal, EachUnsafeTreeIsRefusedByNameAndNothingIsWritten) {
    for (const UnsafeTree& tree : unsafeTrees) {
        SCOPED_TRACE(tree.name);
        TempFolder temp;
        const fs::path release = temp / "release";
        writeFile(release / "data/good.txt", "good");
        writeFile(temp / "outside/secret.txt", "secret");
        // An ASSERT that fails inside make returns from make only; the checks below still run for
        // that row.
        tree.make(release, temp / "outside");
        writeFile(temp / "published.xml", "the earlier manifest");

        ProgramRun run;
        // No --allow-non-windows-names here, so the rules for Windows names apply. The output lies
        // outside the release, which is why the row with a file named MANIFEST_NAME is refused:
        // when the output is that very file, publishing leaves it out of the list instead.
        run.arguments = {MANIFEST_TOOL, release.string(), "-o", (temp / "published.xml").string()};
        ProgramResult result = runProgram(run);
        EXPECT_EQ(result.exitCode, 2);
        // The prefix and the colon after the path pin the whole path, so a message about a longer
        // or shorter one does not pass.
        EXPECT_NE(result.err.find("refused: " + tree.shownPath + ": "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(tree.why), std::string::npos) << result.err;
        // The good file next to the problem must not be blamed along with it.
        EXPECT_EQ(result.err.find("good.txt"), std::string::npos) << result.err;
        EXPECT_EQ(readFile(temp / "published.xml"), "the earlier manifest");
        // No temporary file is left beside the output.
        EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 3);
    }
}

// A publisher can mend a tree in one go only if the tool does not stop at the first problem. The
// three here are of different kinds: a backslash, a control character inside a subfolder, and a
// link out of the release.
TEST(ManifestRefusal, EveryProblemIsNamedInOneRun) {
    TempFolder temp;
    const fs::path release = temp / "release";
    writeFile(release / "a\\b", "x");
    writeFile(release / "z/\x01", "x");
    // The link must be refused without being followed; walking it would read the whole file
    // system.
    fs::create_symlink("/", release / "root");
    ProgramRun run;
    run.arguments = {MANIFEST_TOOL, release.string()};
    ProgramResult result = runProgram(run);
    EXPECT_EQ(result.exitCode, 2);
    // Without -o the manifest goes to standard output, so a refused release must leave that empty,
    // with no partial document for a pipe to pick up.
    EXPECT_EQ(result.out, "");
    for (const char* shown : {"refused: a\\b: ", "refused: z/\\x01: ", "refused: root: "}) {
        EXPECT_NE(result.err.find(shown), std::string::npos) << result.err;
    }
}

TEST(ManifestRefusal, LongPathsArePublishedWhenAllowed) {
    TempFolder temp;
    const fs::path release = temp / "release";
    // 150 + 1 + 100 + 4 = 255 characters, longer than the 205 refused above, so only the option
    // can explain the success. Each name on its own still fits a Linux file system.
    const std::string longPath = std::string(150, 'a') + "/" + std::string(100, 'b') + ".bin";
    writeFile(release / longPath, "x");
    ProgramRun run;
    run.arguments = {MANIFEST_TOOL, "--allow-long-paths", release.string()};
    ProgramResult result = runProgram(run);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find(longPath), std::string::npos) << result.out;
}

TEST(ManifestRefusal, LinksThatStayInsideTheReleaseAreFollowed) {
    TempFolder temp;
    const fs::path release = temp / "release";
    writeFile(release / "real/data.bin", "shared data");
    fs::create_directories(release / "alias");
    // Resolved from alias, so it points to release/real/data.bin. The next link lies in the
    // release folder itself and needs no leading dots.
    fs::create_symlink("../real/data.bin", release / "alias/data.bin");
    fs::create_directory_symlink("real", release / "mirror");
    ProgramRun run;
    run.arguments = {MANIFEST_TOOL, release.string()};
    ProgramResult result = runProgram(run);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    PendingQueue queue;
    ASSERT_TRUE(parseManifest(result.out, queue));
    std::vector<std::string> paths;
    for (const FileEntry& entry : queue) {
        paths.push_back(entry.path);
        // Each entry carries the digest of the content the link leads to, so an updater gets an
        // ordinary file at every path.
        EXPECT_EQ(entry.digest, md5Hex("shared data"));
    }
    // One file on disk is listed three times, under the path of each link and under its own, in
    // byte-wise order.
    EXPECT_EQ(paths, (std::vector<std::string>{"alias/data.bin", "mirror/data.bin", "real/data.bin"}));
}

}  // namespace
}  // namespace corvane::toolstest

// updater-manifest --check: names exactly what an update would download, and
// why, without touching the install folder.
#include <gtest/gtest.h>

#include "tools_test_support.h"

namespace corvane::toolstest {
namespace {
namespace fs = std::filesystem;

// Runs the manifest tool's check of an install folder against a manifest and compares its exit
// code and tab-separated report with what the folder's state calls for. The fixture first
// publishes a small release to a manifest, then each test arranges the install folder or writes a
// manifest by hand before checking. The expected codes are 0 for nothing to download, 1 for
// something reported and 2 for a manifest that cannot be used.
ProgramResult check(const fs::path& install, const fs::path& manifest) {
    ProgramRun run;
    run.arguments = {MANIFEST_TOOL, "--check", install.string(), manifest.string()};
    return runProgram(run);
}

class ManifestCheck : public testing::Test {
protected:
    void SetUp() override {
        for (const char* path : {"client.bin", "data/current.pak", "data/stale.pak", "data/deep/missing.pak",
                                 "gone/with space & amp.txt", "folder-now"}) {
            writeFile(release / path, std::string("release content of ") + path);
        }
        // The manifest goes beside the release folder, not into it, so a recursive copy of the
        // release makes an install without a manifest in it.
        ProgramRun publish;
        publish.arguments = {MANIFEST_TOOL, release.string(), "-o", manifest.string()};
        ASSERT_EQ(runProgram(publish).exitCode, 0);
    }

    // Must stay the first member: the three paths below are initialised from it, in the order of
    // declaration.
    TempFolder temp;
    fs::path release = temp / "release";
    fs::path install = temp / "install";
    fs::path manifest = temp / "list.xml";
};

TEST_F(ManifestCheck, NamesTheStaleAndMissingFilesOnlyAndChangesNothing) {
    fs::create_directories(install);
    fs::copy_file(release / "client.bin", install / "client.bin");
    writeFile(install / "data/current.pak", readFile(release / "data/current.pak"));
    writeFile(install / "data/stale.pak", "an older build");
    writeFile(install / "player-settings.ini", "not in the release");
    fs::create_directories(install / "folder-now");  // a folder where the release has a file
    // Taken once the install is fully arranged, so any later difference comes from the check
    // itself.
    const auto before = snapshotTree(install);

    ProgramResult result = check(install, manifest);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    // Each file holds the 19 characters "release content of " and then its own path, so
    // data/stale.pak with 14 characters gives 33. The sizes 40, 33 and 44 add up to the 117 bytes
    // below; folder-now counts among the 4 files but adds no bytes. The .ini file, which the
    // release does not list, gets no line.
    EXPECT_EQ(result.out,
              "missing\tdata/deep/missing.pak\twhole\t40\n"
              "differs\tdata/stale.pak\twhole\t33\n"
              "unreadable\tfolder-now\n"
              "missing\tgone/with space & amp.txt\twhole\t44\n");
    EXPECT_NE(result.err.find("4 file(s) to download, 2 current, 117 bytes to fetch"), std::string::npos) << result.err;
    EXPECT_EQ(snapshotTree(install), before);  // not even a folder was created
}

TEST_F(ManifestCheck, AnUpToDateInstallHasNothingToDownload) {
    fs::copy(release, install, fs::copy_options::recursive);
    writeFile(install / "extra.log", "local files the release does not list are not looked at");
    ProgramResult result = check(install, manifest);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST_F(ManifestCheck, ReadsEntriesTheWayTheUpdaterDoes) {
    // Backslash separators, an upper-case digest, a duplicate and unsafe paths.
    fs::copy(release, install, fs::copy_options::recursive);
    const std::string current = md5Hex(readFile(release / "data/current.pak"));
    std::string upper = md5Hex(readFile(release / "client.bin"));
    // The cast keeps toupper's argument in the range it is defined for, whatever the sign of char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    writeFile(temp / "hand.xml",
              "<files>"
              "<file hash=\"" +
                  current +
                  "\">data\\current.pak</file>"
                  "<file hash=\"" +
                  upper +
                  "\">client.bin</file>"
                  "<file hash=\"" +
                  current +
                  "\">data/current.pak</file>"
                  "<file hash=\"" +
                  current +
                  "\">../escape.pak</file>"
                  "<file hash=\"" +
                  current +
                  "\">/etc/passwd</file>"
                  "<file>data\\new.pak</file>"
                  "</files>");
    ProgramResult result = check(install, temp / "hand.xml");
    EXPECT_EQ(result.exitCode, 1);
    // Unsafe paths are reported ahead of the other entries. client.bin has the release's very
    // bytes but still differs, because the upper-case digest does not match. Both spellings of
    // data/current.pak are current and give no line. The entries carry no size, hence the question
    // marks.
    EXPECT_EQ(result.out,
              "unsafe\t../escape.pak\n"
              "unsafe\t/etc/passwd\n"
              "differs\tclient.bin\twhole\t?\n"
              "missing\tdata/new.pak\twhole\t?\n");
}

TEST_F(ManifestCheck, AManifestThatDoesNotParseIsAnError) {
    fs::create_directories(install);
    writeFile(temp / "broken.xml", "<files><file hash=");
    // One file is cut off inside a tag and the other does not exist; both must end with 2, not
    // with the 1 that means files to download.
    for (const fs::path& bad : {temp / "broken.xml", temp / "absent.xml"}) {
        ProgramResult result = check(install, bad);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find(bad.string()), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace corvane::toolstest

// updater-manifest publishing: what the updater's own parser reads back from it,
// publishing into the release folder itself, and --exclude.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "run/channel/manifest.h"
#include "tools_test_support.h"

namespace corvane::toolstest {
namespace {
namespace fs = std::filesystem;

struct Listed {
    std::string path;
    std::string digest;
    std::int64_t size;
    bool operator==(const Listed& other) const {
        return path == other.path && digest == other.digest && size == other.size;
    }
    bool operator<(const Listed& other) const { return path < other.path; }
};
std::ostream& operator<<(std::ostream& out, const Listed& listed) {
    return out << listed.path << " " << listed.digest << " " << listed.size;
}
using Listing = std::vector<Listed>;

ProgramResult publish(const std::vector<std::string>& arguments) {
    ProgramRun run;
    run.arguments = {MANIFEST_TOOL, "--allow-non-windows-names"};
    run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
    return runProgram(run);
}

Listing parsed(const std::string& document) {
    PendingQueue queue;
    EXPECT_TRUE(parseManifest(document, queue));
    Listing listing;
    for (const FileEntry& entry : queue) listing.push_back({entry.path, entry.digest, entry.size});
    return listing;
}

// Names a parser or a URL could trip over; the listing must give them back
// byte for byte, in byte-wise order. Several cannot exist on Windows, so the
// release is published as one for the Linux program only.
const std::vector<std::pair<std::string, std::string>> awkwardFiles = {
    {"plain.txt", "plain"},
    {"with space.txt", "space"},
    {"  leading and trailing  ", "spaces around"},
    {" ", "a name that is one space"},
    {"and&amp;.txt", "an entity written out"},
    {"less<greater>.txt", "angle brackets"},
    {"quote\"double'single.txt", "quotes"},
    {"]]>cdata-end.txt", "cdata end"},
    {"#hash?query%25percent.txt", "url characters"},
    {"semi;colon=equal+plus,comma@at.txt", "sub-delimiters"},
    {"ünïcødé/日本語 ファイル.dat", "non-ASCII"},
    {"emoji-\xF0\x9F\x8E\xAE.bin", "four-byte UTF-8"},
    {"d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/deep.bin", std::string(70000, 'x')},
    {"empty", ""},
    {"binary.bin", std::string("\0\1\2\3\xff\xfe", 6)},
    {".hidden/.dotfile", "dot files are files too"},
};

TEST(ManifestPublish, TheUpdatersParserReadsBackEveryFileDigestAndSize) {
    TempFolder temp;
    Listing expected;
    for (const auto& [path, content] : awkwardFiles) {
        writeFile(temp / ("release/" + path), content);
        expected.push_back({path, md5Hex(content), static_cast<std::int64_t>(content.size())});
    }
    std::sort(expected.begin(), expected.end());

    // One serial for both, so that the two documents may be compared.
    ProgramResult toFile = publish({(temp / "release").string(), "--serial", "7", "-o", (temp / "out.xml").string()});
    ASSERT_EQ(toFile.exitCode, 0) << toFile.err;
    EXPECT_EQ(toFile.err, "");  // quiet when standard error is no terminal
    const std::string document = readFile(temp / "out.xml");
    EXPECT_EQ(parsed(document), expected);
    EXPECT_EQ(document.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files serial=\"7\">\n", 0), 0u);

    // Standard output carries the same document.
    ProgramResult toOutput = publish({(temp / "release").string(), "--serial", "7"});
    ASSERT_EQ(toOutput.exitCode, 0) << toOutput.err;
    EXPECT_EQ(toOutput.out, document);
    // Readable like any new file (a web server must read it), not private like a temp file.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(static_cast<unsigned>(fs::status(temp / "out.xml").permissions()), 0666u & ~mask);
}

// The channel the release is published on, named on the files element so that
// a signed manifest cannot be served to another channel.
TEST(ManifestPublish, TheChannelIsNamedOnTheFilesElementWhenGiven) {
    TempFolder temp;
    writeFile(temp / "release/a.txt", "a");
    ProgramResult named = publish({(temp / "release").string(), "--serial", "7", "--channel", "beta & \"test\""});
    ASSERT_EQ(named.exitCode, 0) << named.err;
    EXPECT_NE(named.out.find("<files serial=\"7\" channel=\"beta &amp; &quot;test&quot;\">\n"), std::string::npos)
        << named.out;
    ProgramResult control = publish({(temp / "release").string(), "--channel", "a\nb"});
    EXPECT_EQ(control.exitCode, 2);
    EXPECT_NE(control.err.find("--channel"), std::string::npos);
}

TEST(ManifestPublish, AnEmptyReleaseGivesAnEmptyList) {
    TempFolder temp;
    fs::create_directories(temp / "release/only/folders");
    ProgramResult result = publish({(temp / "release").string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    PendingQueue queue;
    EXPECT_TRUE(parseManifest(result.out, queue));
    EXPECT_TRUE(queue.empty());
}

TEST(ManifestPublish, TheManifestWrittenIntoTheReleaseIsNotListed) {
    TempFolder temp;
    const fs::path release = temp / "production";
    writeFile(release / "game.dat", "game");
    writeFile(release / "sub/level.dat", "level");
    const std::string manifest = (release / MANIFEST_NAME).string();
    const Listing expected = {{"game.dat", md5Hex("game"), 4}, {"sub/level.dat", md5Hex("level"), 5}};

    ProgramResult first = publish({release.string(), "--serial", "1", "-o", manifest});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(parsed(readFile(manifest)), expected);
    // Publishing again over the earlier manifest, with the leftover of an
    // interrupted write beside it, lists the same files.
    writeFile(release / (std::string(".") + MANIFEST_NAME + ".tmp-Ab12Cd"), "<files>half");
    const std::string before = readFile(manifest);
    ProgramResult second = publish({release.string(), "--serial", "1", "-o", manifest});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(readFile(manifest), before);
    // A manifest under another name inside the release is not listed either.
    fs::remove(release / (std::string(".") + MANIFEST_NAME + ".tmp-Ab12Cd"));
    ProgramResult other =
        publish({release.string(), "--exclude", MANIFEST_NAME, "-o", (release / "sub/other.xml").string()});
    ASSERT_EQ(other.exitCode, 0) << other.err;
    EXPECT_EQ(parsed(readFile(release / "sub/other.xml")), expected);
}

TEST(ManifestPublish, ExcludedPathsAndFoldersAreLeftOut) {
    TempFolder temp;
    const fs::path release = temp / "release";
    for (const char* path : {"game.exe", "game.pdb", "bin/tool.pdb", "bin/tool.dll", "logs/today.log", "logs/old/1.log",
                             "cache/a", "cache/sub/b", "catalog/keep.txt"}) {
        writeFile(release / path, path);
    }
    ProgramResult result = publish({release.string(), "--exclude", "*.pdb", "--exclude", "logs", "--exclude=cache/*"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> listed;
    for (const auto& entry : parsed(result.out)) listed.push_back(entry.path);
    EXPECT_EQ(listed, (std::vector<std::string>{"bin/tool.dll", "catalog/keep.txt", "game.exe"}));
}

// A release made from a copy of an install may hold the updater's verification
// record and run log: they belong to that install, never to a release. Only the
// top-level name is the updater's; the same name deeper down is an ordinary file.
TEST(ManifestPublish, TheUpdatersVerificationRecordAndRunLogAreLeftOut) {
    for (const std::string own : {UPDATER_VERIFY_RECORD_FILE_NAME, UPDATER_RUN_LOG_FILE_NAME}) {
        TempFolder temp;
        const fs::path release = temp / "release";
        for (const std::string& path : {std::string("game.exe"), own, own + ".new", "sub/" + own}) {
            writeFile(release / path, path);
        }
        ProgramResult result = publish({release.string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> listed;
        for (const auto& entry : parsed(result.out)) listed.push_back(entry.path);
        EXPECT_EQ(listed, (std::vector<std::string>{"game.exe", "sub/" + own}));
    }
}

TEST(ManifestPublish, CommandLineMistakesAreRefused) {
    TempFolder temp;
    fs::create_directories(temp / "release");
    const std::vector<std::vector<std::string>> mistakes = {
        {},
        {(temp / "release").string(), (temp / "second").string()},
        {(temp / "release").string(), "--bogus"},
        {(temp / "release").string(), "-o"},
        {(temp / "missing").string()},
        {"--check", (temp / "release").string()},
        {(temp / "release").string(), "--serial", "-1"},
        {(temp / "release").string(), "--serial", "12x"},
        {(temp / "release").string(), "--serial", "18446744073709551616"},
        {(temp / "release").string(), "--serial"},
        {(temp / "release").string(), "--sign-with", (temp / "key.pem").string()},  // no -o: nowhere for the .sig
        {"--check", (temp / "release").string(), (temp / "list.xml").string(), "--serial", "5"},
        {"--public-key"},
        {"--public-key", (temp / "key.pem").string(), (temp / "release").string()},
    };
    for (const auto& arguments : mistakes) {
        ProgramResult result = publish(arguments);
        EXPECT_EQ(result.exitCode, 2) << testing::PrintToString(arguments);
        EXPECT_NE(result.err.find("updater-manifest: "), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
    ProgramResult help = publish({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--exclude GLOB"), std::string::npos);
    ProgramResult version = publish({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("updater-manifest ", 0), 0u);
}

}  // namespace
}  // namespace corvane::toolstest

// A release published with updater-manifest and served over loopback HTTP, then
// applied by a real updater run: the install ends up identical to the release,
// and the client the updater starts accepts its launch token.
#include <corvane/launch_token_check.h>
#include <gtest/gtest.h>

#include <set>

#include <algorithm>

#include "run/launch_token.h"
#include "tools_test_support.h"

namespace corvane::toolstest {
namespace {
namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> releaseFiles = {
    {"readme.txt", "current in the install"},
    {"with space & ampersand.txt", "stale in the install"},
    {"less<greater>.txt", "angle brackets"},
    {"quote\"double'single.txt", "quotes"},
    {"#hash?query%25percent.txt", "characters a URL gives a meaning to"},
    {"  padded  ", "spaces around"},
    {"ünïcødé/日本語 ファイル.dat", "non-ASCII"},
    {"d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/deep.bin", std::string(300000, 'd')},
    {"empty", ""},
    {"binary.bin", std::string("\0\1\2\3\xff\xfe", 6)},
};

class UpdateRoundTrip : public testing::Test {
protected:
    void SetUp() override {
        for (const auto& [path, content] : releaseFiles) writeFile(channel / path, content);
        fs::copy_file(SAMPLE_CLIENT, channel / CLIENT_NAME);
        ProgramRun publish;
        // Names Windows cannot store are among them: a release for the Linux program.
        publish.arguments = {MANIFEST_TOOL, "--allow-non-windows-names", channel.string(), "-o",
                             (channel / MANIFEST_NAME).string()};
        ProgramResult published = runProgram(publish);
        ASSERT_EQ(published.exitCode, 0) << published.err;
        releaseTree = snapshotTree(channel);
        releaseTree.erase(MANIFEST_NAME);
        // The compressed copies the tool wrote beside the files it shrinks
        // are not release files: the updater fetches them instead.
        for (auto it = releaseTree.begin(); it != releaseTree.end();) {
            const std::string suffix = ".corvane-zst";
            const bool copy = it->first.size() > suffix.size() &&
                              it->first.compare(it->first.size() - suffix.size(), suffix.size(), suffix) == 0;
            if (copy) compressed.insert(it->first.substr(0, it->first.size() - suffix.size()));
            it = copy ? releaseTree.erase(it) : std::next(it);
        }
    }

    // Runs the loopback updater in the install folder, headless; returns what
    // it and the client it started wrote to standard output.
    std::string runUpdater(const std::string& outputName) {
        ProgramRun run;
        run.arguments = {E2E_UPDATER};
        run.workingDirectory = install;
        run.unsetVariables = {"DISPLAY", "WAYLAND_DISPLAY", TOKEN_VARIABLE};
        run.outputFile = temp / outputName;
        ProgramResult result = runProgram(run);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        return waitForText(temp / outputName, "launch token");
    }

    // The install's files apart from the verification record and the run log
    // the run wrote.
    std::map<std::string, std::string> installTree() {
        std::map<std::string, std::string> tree = snapshotTree(install);
        EXPECT_EQ(tree.erase(UPDATER_VERIFY_RECORD_FILE_NAME), 1u);
        EXPECT_EQ(tree.erase(UPDATER_RUN_LOG_FILE_NAME), 1u);
        return tree;
    }

    TempFolder temp;
    fs::path channel = temp / ("www/" + std::string(CHANNEL_PART));
    fs::path install = temp / "install";
    std::map<std::string, std::string> releaseTree;
    std::set<std::string> compressed;  // release files with a compressed copy
};

TEST_F(UpdateRoundTrip, AnInstallBecomesTheReleaseAndTheClientAcceptsItsToken) {
    // The client is already installed (a file the updater downloads gets no
    // executable bit on Linux); some files are stale, the rest missing.
    fs::create_directories(install);
    fs::copy_file(channel / CLIENT_NAME, install / CLIENT_NAME);
    writeFile(install / "readme.txt", "current in the install");
    writeFile(install / "with space & ampersand.txt", "an older build");
    writeFile(install / "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/deep.bin", "truncated");
    writeFile(install / "player.ini", "the player's own file");

    LoopbackFolderServer server(temp / "www", TOOLS_TEST_PORT);
    const std::string output = runUpdater("first.out");

    std::map<std::string, std::string> expected = releaseTree;
    expected["player.ini"] = "the player's own file";
    EXPECT_EQ(installTree(), expected);

    // Exactly the manifest and the stale or missing files went over the wire.
    std::vector<std::string> requested = server.requestedPaths();
    std::sort(requested.begin(), requested.end());
    std::vector<std::string> wanted = {"/" + std::string(CHANNEL_PART) + MANIFEST_NAME};
    for (const auto& [path, content] : releaseFiles) {
        if (path != "readme.txt")
            wanted.push_back("/" + std::string(CHANNEL_PART) + path + (compressed.count(path) ? ".corvane-zst" : ""));
    }
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(requested, wanted);

    // The client the updater started found a valid token, and so does the header
    // when given the token it saw.
    ASSERT_EQ(output.rfind("launch token valid\n", 0), 0u) << output;
    const std::string prefix = std::string("token: ") + TOKEN_VARIABLE + "=";
    const std::size_t at = output.find(prefix);
    ASSERT_NE(at, std::string::npos) << output;
    const std::string token = output.substr(at + prefix.size(), output.find('\n', at) - at - prefix.size());
    EXPECT_NE(output.find("argv[0]: ./" + std::string(CLIENT_NAME) + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("cwd: " + fs::canonical(install).string() + "\n"), std::string::npos) << output;

    const TokenConstants c = deploymentTokenConstants();
    const LaunchTokenConstants constants{c.mask, c.seed, c.offset};
    const std::uint32_t now = launchTokenClock();
    EXPECT_EQ(checkLaunchToken(token.c_str(), constants, 120000, now), LaunchTokenVerdict::valid);
    std::string changed = token;
    changed.back() = changed.back() == '9' ? '8' : static_cast<char>(changed.back() + 1);
    EXPECT_EQ(checkLaunchToken(changed.c_str(), constants, 120000, now), LaunchTokenVerdict::noMatch);
    // The same token checked five minutes later, with the sample client's window.
    EXPECT_EQ(checkLaunchToken(token.c_str(), constants, 10000, now + 300000), LaunchTokenVerdict::noMatch);
    ProgramRun replay;
    replay.arguments = {SAMPLE_CLIENT};
    replay.setVariables[TOKEN_VARIABLE] = changed;
    EXPECT_EQ(runProgram(replay).out.rfind("launch token invalid: ", 0), 0u);
}

TEST_F(UpdateRoundTrip, AnUpToDateInstallFetchesOnlyTheManifest) {
    fs::copy(channel, install, fs::copy_options::recursive);
    fs::remove(install / MANIFEST_NAME);
    for (const std::string& path : compressed) fs::remove(install / (path + ".corvane-zst"));
    LoopbackFolderServer server(temp / "www", TOOLS_TEST_PORT);
    const std::string output = runUpdater("second.out");
    EXPECT_EQ(installTree(), releaseTree);
    EXPECT_EQ(server.requestedPaths(), (std::vector<std::string>{"/" + std::string(CHANNEL_PART) + MANIFEST_NAME}));
    EXPECT_EQ(output.rfind("launch token valid\n", 0), 0u) << output;
}

}  // namespace
}  // namespace corvane::toolstest

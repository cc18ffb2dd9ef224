// The run log of the real program, in a temp install folder against a real
// loopback server: what support reads after a run that gave files up, after a
// "Fail" and after a manifest that never came.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "run_harness.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::LoopbackServer;
using test::Reply;
using Files = std::map<std::string, std::string>;

const std::string Client = PLAIN_CLIENT_EXECUTABLE;
const std::string ClientRecord = "client_record.txt";
// Needs its own trailing slash unless it is empty: the URLs below join it straight to the file
// name, while the paths on disk get a separator from the path operator.
const std::string Channel = PLAIN_DEFAULT_CHANNEL_PART;

class RunLogOfTheProgram : public ::testing::Test {
protected:
    // Declared first because the two paths are built from it, and destroyed last, after the server
    // that serves from it is gone.
    test::TempDir root;
    fs::path served = root / "served";
    fs::path install = root / "install";
    LoopbackServer server{E2E_PORT};

    // The client is copied in but not published here, so it is absent from the manifests of these
    // tests and from the counts in the "files:" line. No manifest is served until publish is
    // called.
    void SetUp() override {
        fs::create_directories(served);
        fs::create_directories(install);
        server.serveDirectory(served);
        fs::copy_file(E2E_CLIENT, install / Client);
    }

    // A second call replaces the manifest, while files of an earlier call stay in the served
    // folder unlisted.
    void publish(const Files& files) {
        for (const auto& [path, content] : files) test::writeFile(served / Channel / path, content);
        test::writeFile(served / Channel / PLAIN_MANIFEST_FILE_NAME, test::manifestFor(files));
    }

    test::RunResult run() {
        return test::runProgram(E2E_UPDATER, install, std::chrono::seconds(60),
                                {std::string("E2E_TOKEN_VARIABLE=") + PLAIN_TOKEN_VARIABLE});
    }

    // The placeholder holds no run header and no expected line, so checks for them fail with a
    // readable message when the log is missing.
    std::string log() {
        const fs::path file = install / PLAIN_RUN_LOG_FILE_NAME;
        return fs::exists(file) ? test::readFile(file) : std::string("(no log)");
    }

    static std::string manifestUrl() {
        return "http://127.0.0.1:" + std::to_string(E2E_PORT) + "/" + Channel + PLAIN_MANIFEST_FILE_NAME;
    }
};

// Matches a whole line only, by its newlines on both sides. The first line of the log has none
// before it and is never found this way, which is why the tests check the header with rfind.
bool has(const std::string& log, const std::string& line) { return log.find("\n" + line + "\n") != std::string::npos; }

// Counts the lines that begin with "== ", one for each run. The header at position 0 has no
// newline before it and is counted apart: "== a\nx\n== b\n" gives 1 + 1 = 2.
std::size_t runsIn(const std::string& log) {
    std::size_t runs = log.rfind("== ", 0) == 0 ? 1 : 0;
    for (std::size_t at = log.find("\n== "); at != std::string::npos; at = log.find("\n== ", at + 1)) ++runs;
    return runs;
}

TEST_F(RunLogOfTheProgram, NamesTheFilesGivenUpAndTheClientStart) {
    // Of four listed files same.txt is already in place, leaving 3 to download; good.txt arrives
    // and the other two are given up, hence 4 = 1 + 3 and 3 = 1 + 2 in the line expected below.
    publish({{"good.txt", "good"}, {"gone.txt", "gone"}, {"wrong.txt", "right bytes"}, {"same.txt", "same"}});
    test::writeFile(install / "same.txt", "same");
    // The two failures differ on purpose: one is refused by its status, the other comes with
    // status 200 but with bytes that do not match the digest in the manifest.
    server.reply("/" + Channel + "gone.txt", Reply{404, "not here"});
    server.reply("/" + Channel + "wrong.txt", Reply{200, "wrong bytes"});

    const test::RunResult result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // The client is a process of its own, and its record may appear only after the updater has
    // ended.
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(install / ClientRecord); }, std::chrono::seconds(20)));

    const std::string text = log();
    EXPECT_EQ(runsIn(text), 1u) << text;
    EXPECT_EQ(text.rfind("== ", 0), 0u) << text;
    EXPECT_NE(text.find(" UTC, version "), std::string::npos) << text;
    EXPECT_TRUE(has(text, "manifest: " + manifestUrl())) << text;
    EXPECT_NE(text.find("\nmanifest outcome: HTTP 200, "), std::string::npos) << text;
    EXPECT_TRUE(has(text, "files: 4 checked, 1 current, 0 skipped as unsafe, 3 to download, 1 downloaded, 2 given up"))
        << text;
    EXPECT_TRUE(has(text, "given up: gone.txt: HTTP 404, 3 attempts")) << text;
    EXPECT_TRUE(has(text, "given up: wrong.txt: HTTP 200 (the body does not match its digest), 3 attempts")) << text;
    // good.txt once, and three answers each for the two given up.
    const std::size_t bodies = std::string("good").size() + 3 * (std::string("not here").size() + 11);
    // 4 + 3 * (8 + 11) = 61, the 11 being the length of "wrong bytes". Bodies that were thrown
    // away count, the manifest's own does not.
    EXPECT_TRUE(has(text, "bytes received: " + std::to_string(bodies))) << text;
    EXPECT_NE(text.find("\nphases: manifest "), std::string::npos) << text;
    EXPECT_NE(text.find(" ms, verification "), std::string::npos) << text;
    EXPECT_NE(text.find(" ms, downloads "), std::string::npos) << text;
    EXPECT_NE(text.find(" ms, launch "), std::string::npos) << text;
    // The expected ending is 21 characters long with both newlines, so this also proves that
    // nothing follows it in the log.
    EXPECT_EQ(text.substr(text.size() - 21), "\nend: client started\n") << text;

    // The launch token the client was given is nowhere in the log.
    const std::string record = test::readFile(install / ClientRecord);
    // The token is the rest of the record's first line after a label of 6 characters.
    const std::string token = record.substr(6, record.find('\n') - 6);
    // An empty token would be found at position 0 of any text, and a very short one could turn up
    // in the log by chance.
    ASSERT_GE(token.size(), 5u) << record;
    EXPECT_EQ(text.find(token), std::string::npos);
}

TEST_F(RunLogOfTheProgram, NamesAFailWithItsText) {
    publish({{"adir", "file content"}, {"b.txt", "b"}});
    // A folder stands where the manifest lists a file, which ends the run with a notice on stderr
    // while the exit code stays 0.
    fs::create_directories(install / "adir");
    const test::RunResult result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    // Stops the test here on a mismatch, because the notice, less its final newline, is the line
    // expected in the log below.
    ASSERT_EQ(result.err.rfind("Fail: ", 0), 0u) << result.err;

    const std::string text = log();
    EXPECT_EQ(runsIn(text), 1u) << text;
    // The notice's text, exactly, as the run's end.
    EXPECT_TRUE(has(text, "end: " + result.err.substr(0, result.err.size() - 1))) << text << "\n" << result.err;
    EXPECT_FALSE(fs::exists(install / ClientRecord));
}

// Nothing at the client's name: the run ends quietly as before, but the log
// must not tell support that a client started, whether there was something to
// download or not.
TEST_F(RunLogOfTheProgram, SaysNoClientStartedWhenNoneStandsAtItsName) {
    for (const bool download : {false, true}) {
        SCOPED_TRACE(download ? "after a download" : "nothing to download");
        fs::remove(install / Client);
        // Without this the second round would find two runs in the log. Removing a file that is
        // not there is no error, so the first round passes as well.
        fs::remove(install / PLAIN_RUN_LOG_FILE_NAME);
        publish({{"a.txt", "a"}});
        // The first round leaves a.txt in place, so it has to go before the second can download
        // it.
        if (download)
            fs::remove(install / "a.txt");
        else
            test::writeFile(install / "a.txt", "a");
        const test::RunResult result = run();
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(fs::exists(install / ClientRecord));
        const std::string text = log();
        EXPECT_EQ(runsIn(text), 1u) << text;
        EXPECT_TRUE(
            has(text, std::string("files: 1 checked, ") +
                          (download ? "0 current, 0 skipped as unsafe, 1 to download, 1 downloaded, 0 given up"
                                    : "1 current, 0 skipped as unsafe, 0 to download, 0 downloaded, 0 given up")))
            << text;
        EXPECT_TRUE(has(text, "end: no client to start, client not started")) << text;
        // "client not started" does not contain this text, so only a claim that a client started
        // would match.
        EXPECT_EQ(text.find("client started"), std::string::npos) << text;
    }
}

// A manifest that never came is what support most needs to see; the next run
// that gets one is added after it.
TEST_F(RunLogOfTheProgram, NamesAMissingManifestAndKeepsItWhenTheNextRunSucceeds) {
    // Nothing has been published yet, so the server has no manifest to give and the run meets a
    // 404.
    const test::RunResult first = run();
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    std::string text = log();
    EXPECT_TRUE(has(text, "manifest: " + manifestUrl())) << text;
    EXPECT_NE(text.find("\nmanifest outcome: HTTP 404"), std::string::npos) << text;
    EXPECT_NE(text.find(", not used\n"), std::string::npos) << text;
    // Without a manifest there was nothing to check, so the line with the counts must be missing,
    // not filled with zeros.
    EXPECT_EQ(text.find("\nfiles: "), std::string::npos) << text;
    EXPECT_TRUE(has(text, "end: no usable manifest, client not started")) << text;

    publish({{"a.txt", "a"}});
    const test::RunResult second = run();
    EXPECT_EQ(second.out, "");
    text = log();
    // Two headers in one file show that the second run added to the log and did not start it
    // afresh.
    EXPECT_EQ(runsIn(text), 2u) << text;
    EXPECT_LT(text.find("end: no usable manifest"), text.find("end: client started")) << text;
    // Nothing the updater keeps for itself is left under a working name.
    EXPECT_FALSE(fs::exists(install / (std::string(PLAIN_RUN_LOG_FILE_NAME) + ".new")));
}

}  // namespace
}  // namespace corvane

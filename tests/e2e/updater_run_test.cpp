#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "loopback_server.h"
#include "platform/platform.h"
#include "run/launch_token.h"
#include "run_harness.h"
#include "temp_dir.h"
#include "verify/verification_record.h"
#include "wait_for.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::LoopbackServer;
using test::Reply;
using Files = std::map<std::string, std::string>;

const std::string Client = PLAIN_CLIENT_EXECUTABLE;
const std::string Record = "client_record.txt";

class UpdaterRun : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path served = root / "served";
    fs::path install = root / "install";
    std::unique_ptr<LoopbackServer> serverOwner = std::make_unique<LoopbackServer>(E2E_PORT);
    LoopbackServer& server() { return *serverOwner; }

    void SetUp() override {
        fs::create_directories(served);
        fs::create_directories(install);
        server().serveDirectory(served);
        fs::copy_file(E2E_CLIENT, install / Client);
    }

    // Publishes files (and their manifest) under the channel folder.
    void publish(const Files& files, const std::string& channel = PLAIN_DEFAULT_CHANNEL_PART) {
        for (const auto& [path, content] : files) test::writeFile(served / channel / path, content);
        test::writeFile(served / channel / PLAIN_MANIFEST_FILE_NAME, test::manifestFor(files));
    }

    void put(const std::string& path, const std::string& content) { test::writeFile(install / path, content); }

    test::RunResult run() { return test::runProgram(E2E_UPDATER, install); }

    // The install's files apart from the client, its record and the
    // updater's verification record.
    Files installed() {
        Files files = test::snapshot(install);
        files.erase(Client);
        files.erase(Record);
        files.erase(UPDATER_VERIFY_RECORD_FILE_NAME);
        return files;
    }

    bool clientRan() { return test::waitFor([&] { return fs::exists(install / Record); }, std::chrono::seconds(20)); }
    bool clientStayedAway() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return !fs::exists(install / Record);
    }
    std::string clientRecord() { return test::readFile(install / Record); }
};

void expectQuietSuccess(const test::RunResult& result) {
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST_F(UpdaterRun, BringsAnInstallUpToDateAndStartsTheClient) {
    const Files release = {{"client.dat", "core v2"},
                           {"data/maps/level1.pak", std::string(200000, 'm')},
                           {"data/maps/level2.pak", "level two v2"},
                           {"data/empty.txt", ""},
                           {"readme.txt", "unchanged"},
                           {"deep/a/b/c/d/e.bin", std::string("\0\x01\x02", 3)}};
    publish(release);
    put("readme.txt", "unchanged");
    put("client.dat", "core v1 (stale)");
    put("data/maps/level2.pak", "level two v1");
    put("extra/user-settings.ini", "kept");
    const auto before = server().requests().size();

    test::RunResult result = run();
    expectQuietSuccess(result);
    ASSERT_TRUE(clientRan());
    Files expected = release;
    expected["extra/user-settings.ini"] = "kept";
    EXPECT_EQ(installed(), expected);

    std::multiset<std::string> requested;
    auto paths = server().requestedPaths();
    for (std::size_t i = before; i < paths.size(); ++i) requested.insert(paths[i]);
    const std::string channel = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART;
    EXPECT_EQ(requested, (std::multiset<std::string>{channel + PLAIN_MANIFEST_FILE_NAME, channel + "client.dat",
                                                      channel + "data/maps/level1.pak", channel + "data/maps/level2.pak",
                                                      channel + "data/empty.txt", channel + "deep/a/b/c/d/e.bin"}));
    EXPECT_NE(clientRecord().find("argc=1\n"), std::string::npos);
    EXPECT_NE(clientRecord().find("cwd=" + fs::canonical(install).string() + "\n"), std::string::npos);
}

TEST_F(UpdaterRun, ClientTokenMatchesTheFormula) {
    publish({{"a.txt", "a"}});
    const std::uint32_t before = platform::tickCount();
    test::RunResult result = test::runProgram(E2E_UPDATER, install, std::chrono::seconds(60),
                                              {std::string("E2E_TOKEN_VARIABLE=") + PLAIN_TOKEN_VARIABLE});
    const std::uint32_t after = platform::tickCount();
    expectQuietSuccess(result);
    ASSERT_TRUE(clientRan());
    const std::string record = clientRecord();
    const std::string token = record.substr(6, record.find('\n') - 6);
    ASSERT_FALSE(token.empty());
    bool matched = false;
    for (std::uint32_t tick = before; tick != after + 1 && !matched; ++tick)
        matched = launchTokenText(tick, deploymentTokenConstants()) == token;
    EXPECT_TRUE(matched) << token;
}

TEST_F(UpdaterRun, LargeFilesArriveThroughTheSpoolAndLeaveNothingBehind) {
    std::string large(20 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 24);
    const Files release = {{"paks/large.pak", large}, {"paks/small.pak", "small"}};
    publish(release);
    put("paks/large.pak", "old large");
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), release);  // no spool or aside file left
}

TEST_F(UpdaterRun, EverythingCurrentLaunchesStraightAway) {
    publish({{"a.txt", "a"}, {"b/c.txt", "c"}});
    put("a.txt", "a");
    put("b/c.txt", "c");
    test::RunResult result = run();
    expectQuietSuccess(result);
    EXPECT_TRUE(clientRan());
    EXPECT_EQ(server().requestedPaths().size(), 1u);  // the manifest only
}

TEST_F(UpdaterRun, ReservedNameIsRedirectedAndReplacedFilesLeaveNoAsideCopy) {
    const Files release = {{PLAIN_REDIRECT_SOURCE, "new self"}, {"engine.dll", "engine v2"}};
    publish(release);
    put(PLAIN_REDIRECT_SOURCE, "running self");
    put("engine.dll", "engine v1");
    put(std::string("engine.dll") + PLAIN_ASIDE_SUFFIX, "left over from a crash");
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{PLAIN_REDIRECT_SOURCE, "running self"},
                                  {PLAIN_REDIRECT_TARGET, "new self"},
                                  {"engine.dll", "engine v2"}}));
}

TEST_F(UpdaterRun, UnsafeManifestPathsAreSkipped) {
    const std::string md5 = test::md5Hex("x");
    test::writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / PLAIN_MANIFEST_FILE_NAME,
                    "<files><file hash=\"" + md5 + "\">../escaped.txt</file>"
                    "<file hash=\"" + md5 + "\">..\\escaped2.txt</file>"
                    "<file hash=\"" + md5 + "\">" + (root / "absolute.txt").string() + "</file>"
                    "<file hash=\"" + md5 + "\">ok/x.txt</file></files>");
    test::writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / "ok/x.txt", "x");
    test::writeFile(served / "escaped.txt", "x");
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{"ok/x.txt", "x"}}));
    EXPECT_FALSE(fs::exists(root / "escaped.txt"));
    EXPECT_FALSE(fs::exists(root / "escaped2.txt"));
    EXPECT_FALSE(fs::exists(root / "absolute.txt"));
}

TEST_F(UpdaterRun, ChannelFromTheConfigurationFile) {
    publish({{"beta.txt", "beta build"}}, "beta/");
    put(PLAIN_CONFIG_FILE_NAME, "<?xml version=\"1.0\"?><channel>beta</channel>");
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(test::readFile(install / "beta.txt"), "beta build");
}

TEST_F(UpdaterRun, ManifestThatDoesNotParseEndsTheRunQuietly) {
    const std::string manifestPath = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + PLAIN_MANIFEST_FILE_NAME;
    const std::vector<Reply> replies = {Reply{404, "<html><body>Not Found</body>"}, Reply{200, ""},
                                        Reply{200, "<files><file hash=\"x\">a</file>"}};
    for (const Reply& reply : replies) {
        server().reply(manifestPath, reply);
        expectQuietSuccess(run());
        EXPECT_TRUE(clientStayedAway()) << reply.body;
        EXPECT_EQ(installed(), Files{});
    }
}

TEST_F(UpdaterRun, NoServerEndsTheRunQuietly) {
    test::TempDir other;
    fs::copy_file(E2E_CLIENT, other / Client);
    serverOwner.reset();  // nothing serves the port
    test::RunResult result = test::runProgram(E2E_UPDATER, other.path());
    expectQuietSuccess(result);
    EXPECT_FALSE(fs::exists(other / Record));
}

TEST_F(UpdaterRun, ManifestWithoutFilesLaunchesTheClient) {
    test::writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / PLAIN_MANIFEST_FILE_NAME, "<list/>");
    expectQuietSuccess(run());
    EXPECT_TRUE(clientRan());
}

TEST_F(UpdaterRun, DirectoryListedAsAFileFailsWithoutStartingTheClient) {
    publish({{"adir", "file content"}, {"b.txt", "b"}});
    fs::create_directories(install / "adir");
    test::RunResult result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Fail: FileStore: error ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_TRUE(clientStayedAway());
}

TEST_F(UpdaterRun, FileThatKeepsFailingIsTriedThreeTimesAndTheClientStillStarts) {
    publish({{"good.txt", "good"}, {"bad.txt", "never arrives"}});
    const std::string badPath = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + "bad.txt";
    // The run ends once as many attempts have finished as there were files, so
    // the failing file answers slowly: the good one must be done by then.
    Reply failure{500, "oops"};
    failure.delayMs = 300;
    server().reply(badPath, failure);
    put("bad.txt", "old bad");
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(test::readFile(install / "good.txt"), "good");
    EXPECT_EQ(test::readFile(install / "bad.txt"), "old bad");
    const auto paths = server().requestedPaths();
    EXPECT_GE(std::count(paths.begin(), paths.end(), badPath), 1);
    EXPECT_LE(std::count(paths.begin(), paths.end(), badPath), 3);
}

TEST_F(UpdaterRun, SecondRunAfterAnInterruptedOneRepairsTheInstall) {
    Files release;
    for (int i = 0; i < 40; ++i) release["pack/" + std::to_string(i) + ".bin"] = std::string(50000 + i, char('a' + i % 26));
    publish(release);
    // The first run breaks off mid-body for every file.
    server().fallback([](const test::RecordedRequest&) { return Reply{500, ""}; });
    Reply cut{200, std::string(50000, 'x')};
    cut.cutAfter = 100;
    for (int i = 0; i < 40; i += 2)
        server().reply(std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + "pack/" + std::to_string(i) + ".bin", cut);
    expectQuietSuccess(run());
    EXPECT_NE(installed(), release);
    // Now the server is healthy again.
    serverOwner = std::make_unique<LoopbackServer>(E2E_PORT);
    server().serveDirectory(served);
    fs::remove(install / Record);
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), release);
}

// A record that vouches for bytes the file does not hold is believed: the file
// was not read. --verify-all reads it, finds it stale and fetches it.
TEST_F(UpdaterRun, AFileTheRecordVouchesForIsNotReadUntilVerifyAll) {
    publish({{"kept.pak", "the release's bytes"}});
    put("kept.pak", "older local bytes");
    {
        test::CurrentDirectory inInstall(install);
        VerificationRecord record;
        FileObservation seen = record.observe("kept.pak", "kept.pak");
        seen.observedAt = platform::fileClockNow() + 60 * 1000000000LL;
        record.note("kept.pak", seen, test::md5Hex("the release's bytes"));
        ASSERT_TRUE(record.save(UPDATER_VERIFY_RECORD_FILE_NAME));
    }
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(test::readFile(install / "kept.pak"), "older local bytes");
    EXPECT_EQ(server().requestedPaths().size(), 1u);

    fs::remove(install / Record);
    expectQuietSuccess(test::runProgram(E2E_UPDATER, install, std::chrono::seconds(60), {}, {"--verify-all"}));
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{"kept.pak", "the release's bytes"}}));
}

// The first run records what it hashed; a later run fetches a file whose bytes
// changed although its size and modification time were put back.
TEST_F(UpdaterRun, AFileEditedBehindTheRecordsBackIsHashedAndFetchedAgain) {
    const Files release = {{"edited.pak", "release bytes"}, {"kept/level.pak", "kept"}};
    publish(release);
    for (const auto& [path, content] : release) put(path, content);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // older than a change made while read
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    {
        test::CurrentDirectory inInstall(install);
        EXPECT_EQ(VerificationRecord::load(UPDATER_VERIFY_RECORD_FILE_NAME)->loadedEntries().size(), 2u);
    }
    const std::string edited = (install / "edited.pak").string();
    struct stat before {};
    ASSERT_EQ(0, stat(edited.c_str(), &before));
    put("edited.pak", "RELEASE BYTES");
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, edited.c_str(), times, 0));

    fs::remove(install / Record);
    const auto requestsBefore = server().requestedPaths().size();
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), release);
    const auto paths = server().requestedPaths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(requestsBefore), paths.end()),
              (std::vector<std::string>{std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + PLAIN_MANIFEST_FILE_NAME,
                                        std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + "edited.pak"}));
    // The unchanged file is carried over; the downloaded one is not recorded:
    // no digest of its bytes was computed or checked in this run.
    test::CurrentDirectory inInstall(install);
    const auto entries = VerificationRecord::load(UPDATER_VERIFY_RECORD_FILE_NAME)->loadedEntries();
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.count("kept/level.pak"), 1u);
}

}  // namespace
}  // namespace corvane

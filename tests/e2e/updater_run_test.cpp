#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
    // updater's verification record and run log.
    Files installed() {
        Files files = test::snapshot(install);
        files.erase(Client);
        files.erase(Record);
        files.erase(UPDATER_VERIFY_RECORD_FILE_NAME);
        files.erase(UPDATER_RUN_LOG_FILE_NAME);
        return files;
    }

    bool clientRan() {
        return test::waitFor([&] { return fs::exists(install / Record); }, std::chrono::seconds(20));
    }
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
                    "<files><file hash=\"" + md5 +
                        "\">../escaped.txt</file>"
                        "<file hash=\"" +
                        md5 +
                        "\">..\\escaped2.txt</file>"
                        "<file hash=\"" +
                        md5 + "\">" + (root / "absolute.txt").string() +
                        "</file>"
                        "<file hash=\"" +
                        md5 + "\">ok/x.txt</file></files>");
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
    EXPECT_NE(result.err.find(": Is a directory\n"), std::string::npos) << result.err;  // the system's reason
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_TRUE(clientStayedAway());
}

// A manifest path reaches the "Fail" text (here the folder at a listed file's
// path): on standard error it is text, never controls for the terminal.
TEST_F(UpdaterRun, AFailTextWithControlsFromTheManifestIsShownEscaped) {
    const std::string path = "\x1b]0;owned\x07\x1b[2J\x1b[31mred\xc2\x9b\xff.dat";
    publish({{path, "file content"}});
    fs::create_directories(install / path);
    const test::RunResult result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Fail: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mred\\xc2\\x9b\\xff.dat"), std::string::npos)
        << result.err;
    for (const char control : {'\x1b', '\x07', '\x9b', '\xff'})
        EXPECT_EQ(result.err.find(control), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_TRUE(clientStayedAway());
}

TEST_F(UpdaterRun, FileThatKeepsFailingIsTriedThreeTimesAndTheClientStillStarts) {
    publish({{"good.txt", "good"}, {"bad.txt", "never arrives"}});
    const std::string badPath = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + "bad.txt";
    // The failing file answers slowly: the run still waits for every file.
    Reply failure{500, "oops"};
    failure.delayMs = 300;
    server().reply(badPath, failure);
    put("bad.txt", "old bad");
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(test::readFile(install / "good.txt"), "good");
    EXPECT_EQ(test::readFile(install / "bad.txt"), "old bad");
    const auto paths = server().requestedPaths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), badPath), 3);
}

// One failure among thirty files, in flight while the others arrive: every
// other file is still fetched and installed.
TEST_F(UpdaterRun, OneFailureAmongThirtyFilesLeavesOnlyThatFileStale) {
    Files release;
    for (int i = 0; i < 30; ++i) release["f" + std::to_string(100 + i) + ".bin"] = "new " + std::to_string(i);
    publish(release);
    for (const auto& [path, content] : release) put(path, "old " + path);
    const std::string badPath = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + "f100.bin";
    server().reply(badPath, Reply{404, "gone"});
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    Files expected = release;
    expected["f100.bin"] = "old f100.bin";
    EXPECT_EQ(installed(), expected);
}

// A body that is not what the manifest's digest says (right length, wrong
// bytes: a stale CDN object, a rewriting proxy) is never installed.
TEST_F(UpdaterRun, BodyThatDoesNotMatchItsDigestIsNeverInstalled) {
    const struct {
        const char* name;
        int wrongAnswers;  // the first n answers for the file are wrong
        const char* left;  // in the file afterwards
        int requests;
    } cases[] = {{"wrong every time", 1000, "old content!", 3},
                 {"wrong on the first attempt only", 1, "new content!", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serverOwner = std::make_unique<LoopbackServer>(E2E_PORT);
        const std::string filePath = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + "data.pak";
        const std::string goodBody = "new content!";
        test::writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / PLAIN_MANIFEST_FILE_NAME,
                        test::manifestFor({{"data.pak", goodBody}}));
        server().serveDirectory(served);
        auto answers = std::make_shared<std::atomic<int>>(0);
        server().fallback([=](const test::RecordedRequest& request) {
            if (request.path != filePath) return Reply{404, ""};
            return Reply{200, ++*answers <= c.wrongAnswers ? std::string("bad content!") : goodBody};
        });
        put("data.pak", "old content!");
        fs::remove(install / Record);
        expectQuietSuccess(run());
        ASSERT_TRUE(clientRan());
        EXPECT_EQ(test::readFile(install / "data.pak"), c.left);
        EXPECT_EQ(answers->load(), c.requests);
        EXPECT_FALSE(fs::exists(install / "data.pak.corvane-part"));
    }
    // The next run, with a good server, installs it.
    serverOwner = std::make_unique<LoopbackServer>(E2E_PORT);
    publish({{"data.pak", "new content!"}});
    expectQuietSuccess(run());
    EXPECT_EQ(test::readFile(install / "data.pak"), "new content!");
}

// A run killed (or quit) mid-download left part of a large file in its spool,
// with the note of the answer it came from: the next run asks only for the
// rest, and the file installs whole. The spool and note of a file this release
// no longer lists are never taken up again: they go.
TEST_F(UpdaterRun, AnInterruptedDownloadIsContinuedByTheNextRun) {
    std::string body(6u << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7) ^ (i >> 9));
    // In the install folder itself and in a folder the earlier run made.
    publish({{"big.pak", body}, {"packs/big.pak", body}, {"small.txt", "small"}});
    const std::size_t kept = 2'500'000;
    const std::string note = "corvane-resume 1\n\"" + test::md5Hex(body) + "\"\n" + std::to_string(body.size()) + "\n";
    std::vector<std::string> expected;
    for (const std::string path : {"big.pak", "packs/big.pak"}) {
        put(path + ".corvane-part", body.substr(0, kept));
        put(path + ".corvane-part.corvane-resume", note);
        expected.push_back("/" + std::string(PLAIN_DEFAULT_CHANNEL_PART) + path + " bytes=" + std::to_string(kept) +
                           "-");
    }
    put("dropped.pak.corvane-part", body.substr(0, 1000));
    put("dropped.pak.corvane-part.corvane-resume", note);
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{"big.pak", body}, {"packs/big.pak", body}, {"small.txt", "small"}}));
    std::vector<std::string> ranges;
    for (const test::RecordedRequest& request : server().requests()) {
        if (request.hasHeader("Range")) ranges.push_back(request.path + " " + request.header("Range"));
    }
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, expected);
}

// A first install: the run makes the file's folder, so its first request
// knows no spool stands there. A transfer cut on that request still leaves its
// spool, and the next attempt of the same run continues it.
TEST_F(UpdaterRun, ATransferCutInAFolderTheRunMadeIsContinuedByItsNextAttempt) {
    std::string body(6u << 20, '\0');  // large enough to be worth continuing
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 13) ^ (i >> 11));
    // Listed, but served only by the handler below.
    test::writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / PLAIN_MANIFEST_FILE_NAME,
                    test::manifestFor({{"packs/big.pak", body}}));
    const std::string filePath = "/" + std::string(PLAIN_DEFAULT_CHANNEL_PART) + "packs/big.pak";
    const std::size_t kept = 2'000'000;
    std::atomic<int> asked{0};
    server().fallback([&](const test::RecordedRequest& request) {
        if (request.path != filePath) return Reply{404, ""};
        if (asked.fetch_add(1) == 0) {
            Reply cut{200, body, {{"ETag", "\"v1\""}}};
            cut.cutAfter = kept;
            return cut;
        }
        unsigned long long from = 0;
        if (std::sscanf(request.header("Range").c_str(), "bytes=%llu-", &from) != 1 || from >= body.size())
            return Reply{200, body, {{"ETag", "\"v1\""}}};
        return Reply{206,
                     body.substr(from),
                     {{"ETag", "\"v1\""},
                      {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                            std::to_string(body.size())}}};
    });
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{"packs/big.pak", body}}));
    std::vector<std::string> ranges;
    for (const test::RecordedRequest& request : server().requests()) {
        if (request.path == filePath) ranges.push_back(request.header("Range"));
    }
    ASSERT_EQ(ranges.size(), 2u) << ::testing::PrintToString(ranges);
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(kept) + "-");
}

// Spools are looked for only after a run that may have left some (the first
// run with no record, one that was killed mid-download or gave a file up):
// the everyday launch, everything current after a clean run, lists no folder.
// Each kind of run is the real program against the loopback server.
TEST_F(UpdaterRun, SpoolsOfFilesNoLongerListedGoAfterARunThatMayHaveLeftThem) {
    const auto plantLeftover = [&] {
        put("data/gone.pak.corvane-part", "half of a file the release dropped");
        put("data/gone.pak.corvane-part.corvane-resume", "corvane-resume 1\n\"e\"\n-\n");
    };
    const auto leftoverThere = [&] { return fs::exists(install / "data/gone.pak.corvane-part"); };
    publish({{"data/a.txt", "a"}});
    plantLeftover();
    expectQuietSuccess(run());  // no record yet
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{"data/a.txt", "a"}}));

    fs::remove(install / Record);
    plantLeftover();
    expectQuietSuccess(run());  // after a clean run: not looked for
    ASSERT_TRUE(clientRan());
    EXPECT_TRUE(leftoverThere());

    // Killed while a download is in flight: its spool may stay.
    fs::remove(install / Record);
    const std::string channel = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART;
    publish({{"data/a.txt", "a"}, {"data/b.pak", "b"}});
    Reply held(200, "b");
    held.delayMs = 4000;
    server().reply(channel + "data/b.pak", held);
    EXPECT_EQ(test::runProgram(E2E_UPDATER, install, std::chrono::seconds(2)).exitCode, -1);
    EXPECT_TRUE(leftoverThere());

    server().reply(channel + "data/b.pak", Reply(200, "b"));
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{"data/a.txt", "a"}, {"data/b.pak", "b"}}));
}

// Objects stores read "+" in a path as a space and ";" as the start of path
// parameters: only the percent-encoded forms name these files there.
TEST_F(UpdaterRun, PlusAndSemicolonInNamesAreSentPercentEncoded) {
    const Files release = {{"a+b.pak", "plus"}, {"v;1/x.pak", "semicolon"}};
    test::writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / PLAIN_MANIFEST_FILE_NAME, test::manifestFor(release));
    const std::string channel = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART;
    server().fallback([&](const test::RecordedRequest& request) {
        if (request.target == channel + "a%2Bb.pak") return Reply{200, "plus"};
        if (request.target == channel + "v%3B1/x.pak") return Reply{200, "semicolon"};
        return Reply{404, ""};
    });
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), release);
}

// A release that lists names ending with the updater's working suffixes (made
// before the studio's tool refused them): those files are the release's, never
// leftovers; they are neither deleted nor fetched again, and the files beside
// them are replaced without touching them.
// A hand-made manifest listing an entry under another's working name: the
// entry is skipped, so no two entries share a spool, and the one file gets
// its own body (once, the other's body went to both).
TEST_F(UpdaterRun, EntriesNamedLikeWorkingFilesAreSkipped) {
    const std::string aside = PLAIN_ASIDE_SUFFIX;
    publish({{"x.pak", std::string(300000, 'x')},
             {"x.pak.corvane-part", std::string(300000, 'p')},
             {"y.dll" + aside, "another"}});
    put("x.pak", "old x");
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{"x.pak", std::string(300000, 'x')}}));
    const auto paths = server().requestedPaths();
    const std::string channel = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART;
    EXPECT_EQ(std::count(paths.begin(), paths.end(), channel + "x.pak.corvane-part"), 0);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), channel + "y.dll" + aside), 0);
}

// The client's own file could not be brought to the release: what stands at
// its name is not the release's, so it is not started (it would run with the
// updater's rights and the launch token); the run ends with "Fail" naming it.
// Any other file given up keeps the client's start.
TEST_F(UpdaterRun, AClientThatCouldNotBeUpdatedIsNotStarted) {
    publish({{Client, "the release's client"}, {"data.txt", "data"}});
    server().reply(std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + Client, Reply{500, "no"});
    const test::RunResult result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.err.find("Fail: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(Client), std::string::npos) << result.err;
    EXPECT_TRUE(clientStayedAway());
    EXPECT_EQ(test::readFile(install / "data.txt"), "data");
    EXPECT_NE(test::readFile(install / PLAIN_RUN_LOG_FILE_NAME).find("end: Fail: "), std::string::npos);
}

// A transfer that cannot be started (no thread could be made for it) fails the
// run at once with "Fail", as any other failure does: the manifest request's
// and a file request's.
TEST_F(UpdaterRun, TransferThatCannotStartFailsPromptly) {
    publish({{"a.txt", "a"}});
    for (const char* which : {"1", "2"}) {
        SCOPED_TRACE(std::string("refused transfer ") + which);
        const test::RunResult result = test::runProgram(E2E_UPDATER, install, std::chrono::seconds(30),
                                                        {std::string("CORVANE_TEST_REFUSE_TRANSFER=") + which});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err.rfind("Fail: thread creation refused", 0), 0u) << result.err;
        EXPECT_LT(result.elapsed, std::chrono::seconds(10));
        EXPECT_TRUE(clientStayedAway());
    }
}

#ifndef _WIN32
// Links, FIFOs and sockets at manifest paths are never read (a link to
// /dev/zero would be read for ever, a FIFO blocks its open): each is stale as it
// stands and is replaced by the release's file; nothing outside changes.
TEST_F(UpdaterRun, NonRegularFilesAtManifestPathsAreReplacedWithoutBeingRead) {
    const Files release = {{"zero.pak", "z"}, {"pipe.pak", "p"}, {"socket.pak", "s"}, {"outside.cfg", "o"}};
    publish(release);
    test::TempDir outside;
    test::writeFile(outside / "precious.cfg", "precious");
    fs::create_symlink("/dev/zero", install / "zero.pak");
    fs::create_symlink(outside / "precious.cfg", install / "outside.cfg");
    ASSERT_EQ(mkfifo((install / "pipe.pak").c_str(), 0600), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (install / "socket.pak").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const test::RunResult result = test::runProgram(E2E_UPDATER, install, std::chrono::seconds(30));
    close(listener);
    expectQuietSuccess(result);
    ASSERT_TRUE(clientRan());
    for (const auto& [path, content] : release) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install / path))) << path;
    }
    EXPECT_EQ(installed(), release);
    EXPECT_EQ(test::readFile(outside / "precious.cfg"), "precious");
}

// A body that cannot be spooled (here a folder planted at the spool name) is a
// failed attempt, never held in memory: a 1 GiB body under an address-space
// limit of 900 MB once ended the process on std::bad_alloc.
TEST_F(UpdaterRun, BodyThatCannotBeSpooledIsAFailedAttemptNotAMemoryBuffer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#endif
    const std::string filePath = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + "huge.pak";
    test::writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / PLAIN_MANIFEST_FILE_NAME,
                    test::manifestFor({{"huge.pak", "not this"}, {"small.txt", "small"}}));
    test::writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / "small.txt", "small");
    Reply huge{200, std::string(1 << 20, 'H')};
    huge.repeatedTo = std::size_t(1) << 30;
    server().reply(filePath, huge);
    // Every name the spool could take is a folder with something in it.
    std::string blocked = "huge.pak";
    for (int i = 0; i < 4; ++i) fs::create_directories(install / (blocked += ".corvane-part") / "planted");
    const test::RunResult result = test::runProgram(E2E_UPDATER, install, std::chrono::seconds(60), {}, {}, 900u << 20);
    expectQuietSuccess(result);
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(test::readFile(install / "small.txt"), "small");
    EXPECT_FALSE(fs::exists(install / "huge.pak"));
    const auto paths = server().requestedPaths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), filePath), 3);
}
#endif

TEST_F(UpdaterRun, SecondRunAfterAnInterruptedOneRepairsTheInstall) {
    Files release;
    for (int i = 0; i < 40; ++i)
        release["pack/" + std::to_string(i) + ".bin"] = std::string(50000 + i, char('a' + i % 26));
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
        FileObservation seen = record.observe("kept.pak", [] { return platform::stampOfRegularFile("kept.pak"); });
        seen.stamp = platform::stampOfRegularFile("kept.pak");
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

// A downloaded file enters the record with the digest its body was checked
// against, so the next run does not read it; a body that could not be checked
// (its entry has no MD5) is never recorded, and the next run fetches it again.
// A file installed in the last moments before the record is saved waits for the
// next run's hashing (a change within the same clock tick could go unseen), so
// a slow third file keeps the run going after the first two are in place.
TEST_F(UpdaterRun, InstalledFilesAreRecordedOnlyWhenTheirBodyWasChecked) {
    const Files release = {
        {"checked.pak", "checked bytes"}, {"unchecked.pak", "unchecked bytes"}, {"slow.pak", "slow"}};
    for (const auto& [path, content] : release) test::writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / path, content);
    test::writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / PLAIN_MANIFEST_FILE_NAME,
                    "<files><file hash=\"" + test::md5Hex("checked bytes") + "\">checked.pak</file>" +
                        "<file>unchecked.pak</file><file hash=\"" + test::md5Hex("slow") +
                        "\">slow.pak</file></files>");
    Reply slow{200, "slow"};
    slow.delayMs = 500;
    server().reply(std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + "slow.pak", slow);
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), release);
    test::CurrentDirectory inInstall(install);
    const auto entries = VerificationRecord::load(UPDATER_VERIFY_RECORD_FILE_NAME)->loadedEntries();
    ASSERT_EQ(entries.count("checked.pak"), 1u);
    EXPECT_EQ(entries.count("unchecked.pak"), 0u);
    const std::string hex = test::md5Hex("checked bytes");
    VerificationRecord::Digest expected{};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    EXPECT_EQ(entries.at("checked.pak").digest, expected);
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
    // The unchanged file is carried over; the downloaded one vouches for no
    // digest (installed a moment before the record was written): at most it is
    // kept as the updater's, to be hashed again.
    test::CurrentDirectory inInstall(install);
    const auto entries = VerificationRecord::load(UPDATER_VERIFY_RECORD_FILE_NAME)->loadedEntries();
    EXPECT_EQ(entries.size() - entries.count("edited.pak"), 1u);
    EXPECT_EQ(entries.count("kept/level.pak"), 1u);
    EXPECT_TRUE(entries.count("edited.pak") == 0 || entries.at("edited.pak").hashAgain);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A file an earlier release installed that the current one no longer lists
// goes at the end of the run; the player's files beside it, and one the player
// changed after it was installed, stay. Folders stay as they are.
TEST_F(UpdaterRun, FilesAReleaseDropsAreRemovedAndThePlayersStay) {
    publish({{"kept.pak", "kept"}, {"old/dropped.pak", "dropped"}, {"old/edited.pak", "edited"}, {"gone.pak", "g"}});
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    put("old/screenshot.png", "the player's");
    put("settings.ini", "the player's settings");
    put("old/edited.pak", "the player's edit");
    fs::remove(install / Record);
    fs::remove_all(served);
    fs::create_directories(served);
    publish({{"kept.pak", "kept"}});
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{"kept.pak", "kept"},
                                  {"old/screenshot.png", "the player's"},
                                  {"old/edited.pak", "the player's edit"},
                                  {"settings.ini", "the player's settings"}}));
    const std::string log = test::readFile(install / UPDATER_RUN_LOG_FILE_NAME);
    EXPECT_NE(log.find("removed: old/dropped.pak\n"), std::string::npos) << log;
    EXPECT_NE(log.find("removed: gone.pak\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("removed: old/edited.pak"), std::string::npos) << log;
}

// Nothing is removed by a run whose manifest is missing, empty or broken, nor
// by a run that gave a listed file up, nor when the record predates the mark.
TEST_F(UpdaterRun, NothingIsRemovedWithoutAFinishedRunOfAManifestThatDropsIt) {
    const std::string manifestPath = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + PLAIN_MANIFEST_FILE_NAME;
    publish({{"a.pak", "a"}, {"b.pak", "b"}});
    expectQuietSuccess(run());
    ASSERT_TRUE(clientRan());
    const Files before = installed();
    ASSERT_EQ(before, (Files{{"a.pak", "a"}, {"b.pak", "b"}}));
    const std::vector<Reply> replies = {Reply{404, "<html><body>Not Found</body>"}, Reply{200, ""},
                                        Reply{200, "<files><file hash=\"x\">a.pak</file>"}};
    for (const Reply& reply : replies) {
        server().reply(manifestPath, reply);
        run();
        EXPECT_EQ(installed(), before) << reply.body;
    }
    // a.pak listed but never served: given up, so b.pak stays.
    server().reply(manifestPath,
                   Reply{200, "<files><file hash=\"" + test::md5Hex("new a") + "\">a.pak</file></files>"});
    server().reply(std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + "a.pak", Reply{404, "no"});
    run();
    EXPECT_EQ(installed(), before);
}

}  // namespace
}  // namespace corvane

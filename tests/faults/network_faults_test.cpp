// The server misbehaves at random: error statuses, connections closed or reset
// mid-body, stalls, bodies that are not the file. The run must still end on its
// own with exit code 0, print nothing, start the client, never install a cut or
// wrong body and never touch anything outside the install folder; a second run
// against a healthy server must then leave exactly the release.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <vector>

#include "fault_fixture.h"
#include "wait_for.h"

namespace corvane::test {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string ManifestPath = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART + PLAIN_MANIFEST_FILE_NAME;

struct FaultMix {
    const char* name;
    std::vector<Fault> faults;  // one is picked for half of the file requests
};
// Test listings show the case by its name.
void PrintTo(const FaultMix& c, std::ostream* out) { *out << c.name; }

class RandomFileFaults : public FaultFixture, public ::testing::WithParamInterface<FaultMix> {};

TEST_P(RandomFileFaults, RunEndsCleanlyAndTheNextRunRepairs) {
    const FaultMix& mix = GetParam();
    std::mt19937_64 random(testSeed(mix.name));
    release = makeRelease(random, 48, 200000);
    release["bin/large.pak"] = std::string(3000000, 'L');
    publish(release);
    // A used install: some files current, some stale, some missing.
    Files before;
    int i = 0;
    for (const auto& [path, content] : release) {
        if (i % 3 == 0) before[path] = content;
        if (i % 3 == 1) before[path] = "stale " + path;
        ++i;
    }
    for (const auto& [path, content] : before) put(path, content);

    std::mutex randomLock;
    auto policyRandom = std::make_shared<std::mt19937_64>(random());
    server->stallMs(1500);
    server->policy([&, policyRandom](const std::string& path) {
        std::lock_guard<std::mutex> guard(randomLock);
        if (path == ManifestPath || (*policyRandom)() % 2 == 0) return Fault::None;
        return mix.faults[(*policyRandom)() % mix.faults.size()];
    });

    const RunResult result = run();
    expectQuietLaunch(result);
    EXPECT_TRUE(clientRan());
    EXPECT_LT(result.elapsed, seconds(60));
    for (const auto& [fault, count] : server->faultsServed())
        std::cout << "  " << faultName(fault) << ": " << count << "\n";

    // No cut, reset or wrong body is ever installed: each file is the release's
    // or the one it replaced (a wrong body fails its digest check).
    const Files after = installed();
    for (const auto& [path, content] : after) {
        ASSERT_TRUE(release.count(path)) << "stray file " << path;
        const bool previous = before.count(path) && before.at(path) == content;
        EXPECT_TRUE(content == release.at(path) || previous)
            << path << " holds " << content.size() << " bytes that are neither the release nor the old file";
    }
    EXPECT_EQ(strayNames(release), std::set<std::string>{});

    expectCleanRunRestoresRelease();
}

INSTANTIATE_TEST_SUITE_P(Faults, RandomFileFaults,
                         ::testing::Values(FaultMix{"errors", {Fault::Status500, Fault::Status404}},
                                           FaultMix{"cuts", {Fault::CutMidBody}},
                                           FaultMix{"resets", {Fault::ResetMidBody, Fault::ResetBeforeStatus}},
                                           FaultMix{"stalls", {Fault::StallThenCut, Fault::StallThenContinue}},
                                           FaultMix{"wrong_bodies", {Fault::WrongBody}},
                                           FaultMix{"everything",
                                                    {Fault::Status500, Fault::Status404, Fault::CutMidBody,
                                                     Fault::ResetMidBody, Fault::ResetBeforeStatus, Fault::StallThenCut,
                                                     Fault::StallThenContinue, Fault::WrongBody, Fault::Slow}}),
                         [](const ::testing::TestParamInfo<FaultMix>& info) { return std::string(info.param.name); });

// A manifest that does not arrive whole is never parsed: the run ends quietly,
// starts no client and changes nothing.
TEST_F(FaultFixture, BrokenManifestTransferEndsTheRunQuietly) {
    release = {{"a.txt", "a"}, {"data/b.bin", std::string(100000, 'b')}};
    publish(release);
    put("a.txt", "old a");
    // Long enough that half of it is a well-formed document with entries.
    std::string manifest = "<files>";
    for (int i = 0; i < 200; ++i) manifest += "<file hash=\"0\">pad" + std::to_string(i) + "</file>";
    writeManifest(manifestFor(release) + "<!--" + manifest + "-->");
    server->stallMs(1000);
    for (Fault fault :
         {Fault::CutMidBody, Fault::ResetMidBody, Fault::ResetBeforeStatus, Fault::StallThenCut, Fault::Status500}) {
        SCOPED_TRACE(faultName(fault));
        server->policy([fault](const std::string& path) { return path == ManifestPath ? fault : Fault::None; });
        const RunResult result = run();
        expectQuietLaunch(result);                   // quiet, exit code 0 ...
        EXPECT_FALSE(clientRan(milliseconds(300)));  // ... and no client
        EXPECT_EQ(installed(), (Files{{"a.txt", "old a"}}));
    }
    expectCleanRunRestoresRelease();
}

// The cable is pulled halfway through a large update: the server goes away and
// every open connection is reset. The run ends on its own; the next run, with
// the server back, completes the install.
TEST_F(FaultFixture, ServerGoneHalfwayThroughALargeUpdate) {
    std::mt19937_64 random(testSeed("pulled cable"));
    release = makeRelease(random, 24, 10);
    std::size_t total = 0;
    for (int i = 0; i < 24; ++i) {
        const std::string path = "packs/pack" + std::to_string(i) + ".pak";
        release[path] = std::string(1000000 + i, static_cast<char>('a' + i));
        total += release[path].size();
    }
    publish(release);
    server->policy([](const std::string&) { return Fault::Slow; });

    const auto outsideBefore = outsideInstall();
    auto updater = start();
    ASSERT_TRUE(waitFor([&] { return server->bodyBytesSent() >= total / 2 || updater->waitFor(milliseconds(0)); },
                        seconds(60)));
    server->stop();
    ASSERT_TRUE(updater->waitFor(seconds(60))) << "the run did not end after the server went away";
    EXPECT_EQ(updater->exitCode(), 0);
    EXPECT_EQ(updater->out(), "");
    EXPECT_EQ(updater->err(), "");
    EXPECT_TRUE(clientRan());
    for (const auto& [path, content] : installed()) EXPECT_EQ(content, release.at(path)) << path;
    EXPECT_NE(installed().size(), release.size()) << "the server went away too late to test anything";
    EXPECT_EQ(differences(outsideInstall(), outsideBefore), "");

    expectCleanRunRestoresRelease();
}

}  // namespace
}  // namespace corvane::test

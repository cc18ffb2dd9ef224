// Patching end to end: the real program, a release published by
// updater-manifest with chunk indexes, and a loopback server that answers
// Range requests as nginx does. An edited pack costs its changed chunks; an
// index other than the one the signed manifest names is never used; a run
// killed in the middle of a patch leaves the old file, and the next run
// finishes the job.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "loopback_server.h"
#include "openssl_cli.h"
#include "run_harness.h"
#include "temp_dir.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::LoopbackServer;
using test::RecordedRequest;
using test::Reply;
using Files = std::map<std::string, std::string>;

using test::randomBytes;

class PatchRun : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path channel = root / (std::string("served/") + PLAIN_DEFAULT_CHANNEL_PART);
    fs::path install = root / "install";
    std::unique_ptr<LoopbackServer> server;
    std::atomic<std::uint64_t> rangeBytes{0};
    std::atomic<int> rangeDelayMs{0};
    const std::string oldPack = randomBytes(1500000, 3);
    std::string newPack = oldPack;

    void SetUp() override {
        fs::create_directories(channel);
        fs::create_directories(install);
        fs::copy_file(E2E_CLIENT, install / PLAIN_CLIENT_EXECUTABLE);
        newPack.replace(200000, 7000, randomBytes(7000, 4));
        newPack.insert(900000, randomBytes(3000, 5));
        test::writeFile(channel / "data/big.pak", newPack);
        test::writeFile(channel / "small.txt", "small v2");
        test::writeFile(install / "data/big.pak", oldPack);
        test::writeFile(install / "small.txt", "small v1");
        server = std::make_unique<LoopbackServer>(E2E_PORT);
        // Every file of the channel folder, Range answered as nginx does.
        server->fallback([this](const RecordedRequest& request) {
            const fs::path file = root / ("served" + request.path);
            if (!fs::is_regular_file(file)) return Reply(404, "not found");
            Reply reply = test::byteRangesReply(test::readFile(file), request.header("Range"), &rangeBytes);
            if (request.hasHeader("Range")) reply.delayMs = rangeDelayMs.load();
            return reply;
        });
    }

    void publish(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments = {
            MANIFEST_TOOL, channel.string(),  "-o",  (channel / PLAIN_MANIFEST_FILE_NAME).string(), "--chunk-threshold",
            "100000",      "--chunk-average", "4096"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        test::runToolOrThrow(arguments);
    }

    std::string runLog() { return test::readFile(install / PLAIN_RUN_LOG_FILE_NAME); }
    // Range requests for packs (an index is fetched by range too).
    int rangeRequests() {
        int count = 0;
        for (const RecordedRequest& request : server->requests())
            if (request.hasHeader("Range") && request.path.find(".corvane-chunks") == std::string::npos) ++count;
        return count;
    }
};

TEST_F(PatchRun, AnEditedPackCostsItsChangedChunks) {
    publish();
    const test::RunResult result = test::runProgram(E2E_UPDATER, install);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(test::readFile(install / "data/big.pak") == newPack);
    EXPECT_EQ(test::readFile(install / "small.txt"), "small v2");
    EXPECT_GT(rangeRequests(), 0);
    EXPECT_LT(rangeBytes.load(), 60000u) << "10 KB changed, a few 4 KiB chunks around each edit";
    // Asked for while verification read the old pack, and taken by its patch.
    int indexRequests = 0;
    for (const RecordedRequest& request : server->requests())
        if (request.path.find(".corvane-chunks") != std::string::npos) ++indexRequests;
    EXPECT_EQ(indexRequests, 1);
    const std::string log = runLog();
    EXPECT_NE(log.find("patched: data/big.pak: "), std::string::npos) << log;
    EXPECT_EQ(log.find("not patched"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(install / "data/big.pak.corvane-part"));
}

// The pack looks stale (the record knows nothing of it) and is cut as it is
// hashed, while its index is asked for ahead; found current, it is left as it
// is: no range of it fetched, the index asked for once at most, no patch.
TEST_F(PatchRun, ACurrentPackThatLooksStaleCostsAtMostItsIndex) {
    publish();
    test::writeFile(install / "data/big.pak", newPack);
    const test::RunResult result = test::runProgram(E2E_UPDATER, install);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(test::readFile(install / "data/big.pak") == newPack);
    EXPECT_EQ(test::readFile(install / "small.txt"), "small v2");
    EXPECT_EQ(rangeRequests(), 0);
    int indexRequests = 0;
    for (const RecordedRequest& request : server->requests()) {
        if (request.path.find(".corvane-chunks") != std::string::npos) ++indexRequests;
        EXPECT_NE(request.path, "/" + std::string(PLAIN_DEFAULT_CHANNEL_PART) + "data/big.pak");
    }
    EXPECT_EQ(indexRequests, 1) << "asked for ahead, then dropped";
    EXPECT_EQ(runLog().find("patched: data/big.pak"), std::string::npos) << runLog();
    EXPECT_FALSE(fs::exists(install / "data/big.pak.corvane-part"));
}

// The release splits the pack in two: the new second pack has no old copy of
// its own, and takes its chunks from the old first pack, which the same run
// replaces with its own new version.
TEST_F(PatchRun, APackSplitInTwoCostsOnlyItsChangedChunks) {
    const std::string first = newPack.substr(0, 800000);
    const std::string second = newPack.substr(800000);
    test::writeFile(channel / "data/big.pak", first);
    test::writeFile(channel / "data/big2.pak", second);
    publish();
    const test::RunResult result = test::runProgram(E2E_UPDATER, install);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(test::readFile(install / "data/big.pak") == first);
    EXPECT_TRUE(test::readFile(install / "data/big2.pak") == second);
    EXPECT_LT(rangeBytes.load(), 60000u) << "10 KB changed, a few 4 KiB chunks around each edit";
    const std::string log = runLog();
    EXPECT_NE(log.find("patched: data/big.pak: "), std::string::npos) << log;
    EXPECT_NE(log.find("patched: data/big2.pak: "), std::string::npos) << log;
    EXPECT_EQ(log.find("not patched"), std::string::npos) << log;
    for (const RecordedRequest& request : server->requests())
        EXPECT_TRUE(request.hasHeader("Range") || request.path.find(".pak") == std::string::npos ||
                    request.path.find(".corvane-chunks") != std::string::npos)
            << "no pack fetched whole: " << request.path;
}

TEST_F(PatchRun, AnIndexOtherThanTheSignedOneIsNeverUsed) {
    publish({"--sign-with", E2E_CHANNEL_KEY_FILE, "--serial", "10"});
    // One chunk's hash changed: an index the manifest does not vouch for.
    std::string index = test::readFile(channel / "data/big.pak.corvane-chunks");
    index[60] = static_cast<char>(index[60] ^ 1);
    test::writeFile(channel / "data/big.pak.corvane-chunks", index);
    const test::RunResult result = test::runProgram(E2E_SIGNED_UPDATER, install);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(test::readFile(install / "data/big.pak") == newPack);
    EXPECT_EQ(rangeRequests(), 0);
    EXPECT_NE(runLog().find("not patched: the chunk index does not match its digest"), std::string::npos) << runLog();
}

TEST_F(PatchRun, AKillDuringAPatchLeavesTheOldFileAndTheNextRunPatches) {
    publish();
    rangeDelayMs = 4000;  // the run is killed while it waits for its ranges
    const test::RunResult killed = test::runProgram(E2E_UPDATER, install, std::chrono::seconds(2));
    EXPECT_EQ(killed.exitCode, -1);
    EXPECT_TRUE(test::readFile(install / "data/big.pak") == oldPack);
    rangeDelayMs = 0;
    const test::RunResult again = test::runProgram(E2E_UPDATER, install);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(test::readFile(install / "data/big.pak") == newPack);
    EXPECT_NE(runLog().find("patched: data/big.pak: "), std::string::npos) << runLog();
    EXPECT_FALSE(fs::exists(install / "data/big.pak.corvane-part"));
}

}  // namespace
}  // namespace corvane

// The root updater in an install folder an ordinary player may write: nothing
// the player writes there is run as root, and the verification record counts
// only when it is the updater's own file. The player's actions run in a child
// process as "nobody"; the tests need root and skip without it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "loopback_server.h"
#include "platform/platform.h"
#include "player.h"
#include "run_harness.h"
#include "temp_dir.h"
#include "verify/verification_record.h"
#include "wait_for.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::LoopbackServer;
using Files = std::map<std::string, std::string>;

const std::string Client = PLAIN_CLIENT_EXECUTABLE;
const std::string ClientRecord = "client_record.txt";
const std::string RecordName = PLAIN_VERIFY_RECORD_FILE_NAME;

// A record in the current directory that vouches for each file as it stands
// now with the given content's digest: anyone can write one from the public
// manifest and a look at the files.
void writeRecordVouchingFor(const Files& claimed) {
    VerificationRecord record;
    for (const auto& [path, content] : claimed) {
        FileObservation seen = record.observe(path, [&path = path] { return platform::stampOfRegularFile(path); });
        seen.stamp = platform::stampOfRegularFile(path);
        seen.observedAt = platform::fileClockNow() + 60 * 1000000000LL;  // settled, whatever the clock says
        record.note(path, seen, test::md5Hex(content));
    }
    if (!record.save(RecordName)) throw std::runtime_error("record not written");
}

class PlayerBesideRootUpdater : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path served = root / "served";
    fs::path install = root / "install";
    std::unique_ptr<LoopbackServer> server = std::make_unique<LoopbackServer>(E2E_PORT);
    const std::string genuine = test::readFile(E2E_CLIENT);

    void SetUp() override {
        if (!test::canActAsPlayer()) GTEST_SKIP() << "needs root, to act as another user beside the updater";
        fs::create_directories(served);
        fs::create_directories(install);
        server->serveDirectory(served);
        test::openFolderToPlayers(install);
    }

    void publish(const Files& files) {
        for (const auto& [path, content] : files) test::writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / path, content);
        test::writeFile(served / PLAIN_DEFAULT_CHANNEL_PART / PLAIN_MANIFEST_FILE_NAME, test::manifestFor(files));
    }
    // Puts the release's client in place as the game's installer (root) did.
    void installGenuineClient() {
        test::writeFile(install / Client, genuine);
        fs::permissions(install / Client, fs::perms(0755));
    }
    test::RunResult run() { return test::runProgram(E2E_UPDATER, install); }

    // Who owns the file that ran as the client, when one did.
    std::optional<uid_t> ownerOfTheStartedClient() {
        if (!test::waitFor([&] { return fs::exists(install / ClientRecord); }, std::chrono::seconds(5)))
            return std::nullopt;
        const std::string text = test::readFile(install / ClientRecord);
        const auto at = text.find("exe-owner=");
        if (at == std::string::npos) return static_cast<uid_t>(-1);
        return static_cast<uid_t>(std::stoul(text.substr(at + 10)));
    }
};

// The player replaces the client with a program of their own and writes a
// record that vouches for it: over the record of an earlier run, or in a folder
// where the updater never ran. The record is not the updater's, so every file is
// hashed: the release's client is put back and started.
TEST_F(PlayerBesideRootUpdater, ARecordThePlayerWroteNeverStartsThePlayersProgram) {
    for (const bool earlierRun : {true, false}) {
        SCOPED_TRACE(earlierRun ? "forged over the updater's record" : "fabricated where the updater never ran");
        fs::remove_all(install);
        fs::create_directories(install);
        test::openFolderToPlayers(install);
        const Files release = {{Client, genuine}, {"data.pak", "the release's data"}};
        publish(release);
        installGenuineClient();
        test::writeFile(install / "data.pak", "the release's data");
        if (earlierRun) {
            ASSERT_EQ(run().exitCode, 0);
            ASSERT_EQ(ownerOfTheStartedClient(), uid_t{0});
            fs::remove(install / ClientRecord);
        }
        ASSERT_TRUE(test::asPlayer(install, [&] {
            test::writePlayersProgram("mine", genuine);
            if (std::rename("mine", Client.c_str()) != 0) throw std::runtime_error("rename");
            writeRecordVouchingFor(release);
        }));

        const test::RunResult result = run();
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(ownerOfTheStartedClient(), uid_t{0});
        EXPECT_TRUE(test::readFile(install / Client) == genuine) << "the release's client is not in place";
        struct stat client {};
        ASSERT_EQ(lstat((install / Client).c_str(), &client), 0);
        EXPECT_EQ(client.st_uid, 0u);
    }
}

// A record of the updater's own making that someone else may now change
// (another owner, a second name, a write bit for others) vouches for nothing:
// the file it vouches for is read, found stale and fetched, and the record is
// written anew as the updater's own. The record left as it was is believed.
TEST_F(PlayerBesideRootUpdater, ARecordSomeoneElseMayChangeIsIgnoredAndReplaced) {
    const struct {
        const char* name;
        void (*change)(const fs::path& record);
        bool believed;
    } cases[] = {
        {"left as written", [](const fs::path&) {}, true},
        {"owned by the player",
         [](const fs::path& record) { ASSERT_EQ(chown(record.c_str(), test::PlayerId, test::PlayerId), 0); }, false},
        {"with a second name", [](const fs::path& record) { fs::create_hard_link(record, record.string() + ".mine"); },
         false},
        {"writable by its group", [](const fs::path& record) { fs::permissions(record, fs::perms(0664)); }, false},
        {"writable by everyone", [](const fs::path& record) { fs::permissions(record, fs::perms(0666)); }, false},
    };
    publish({{"kept.pak", "the release's bytes"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(install)) fs::remove_all(entry.path());
        installGenuineClient();
        test::writeFile(install / "kept.pak", "older local bytes");
        {
            test::CurrentDirectory inInstall(install);
            writeRecordVouchingFor({{"kept.pak", "the release's bytes"}});
        }
        c.change(install / RecordName);

        const test::RunResult result = run();
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(ownerOfTheStartedClient(), uid_t{0});
        EXPECT_EQ(test::readFile(install / "kept.pak"), c.believed ? "older local bytes" : "the release's bytes");
        struct stat record {};
        ASSERT_EQ(lstat((install / RecordName).c_str(), &record), 0);
        EXPECT_EQ(record.st_uid, 0u);
        EXPECT_EQ(record.st_nlink, 1u);
        EXPECT_EQ(record.st_mode & 022, 0u);
    }
}

// A client the player may write is never started as root, even with the
// release's bytes: listed, it is stale as it stands and replaced by a fresh
// copy of the updater's; not listed, it is not started and the run says so.
TEST_F(PlayerBesideRootUpdater, AClientThePlayerMayWriteIsReplacedOrNotStarted) {
    const struct {
        const char* name;
        bool listed;
        unsigned mode;
        bool playersOwn;
    } cases[] = {
        {"listed, the player's file with the release's bytes", true, 0755, true},
        {"listed, writable by everyone", true, 0777, false},
        {"not listed, the player's file", false, 0755, true},
        {"not listed, writable by its group", false, 0775, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(install)) fs::remove_all(entry.path());
        publish(c.listed ? Files{{Client, genuine}, {"a.txt", "a"}} : Files{{"a.txt", "a"}});
        installGenuineClient();
        if (c.playersOwn) {
            ASSERT_EQ(chown((install / Client).c_str(), test::PlayerId, test::PlayerId), 0);
        }
        fs::permissions(install / Client, fs::perms(c.mode));

        const test::RunResult result = run();
        EXPECT_EQ(result.exitCode, 0);
        if (c.listed) {
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(ownerOfTheStartedClient(), uid_t{0});
            struct stat client {};
            ASSERT_EQ(lstat((install / Client).c_str(), &client), 0);
            EXPECT_EQ(client.st_uid, 0u);
            EXPECT_EQ(client.st_mode & 07777, 0755u);
        } else {
            EXPECT_EQ(result.err.rfind("Fail: ", 0), 0u) << result.err;
            EXPECT_NE(result.err.find(Client), std::string::npos) << result.err;
            EXPECT_EQ(ownerOfTheStartedClient(), std::nullopt);
        }
    }
}

}  // namespace
}  // namespace corvane

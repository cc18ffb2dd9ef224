// A player swaps the client's name between the release's client and a program
// of their own, as fast as the system allows, all through each run of the root
// updater (renameat2 with RENAME_EXCHANGE: both names always stand, the swap is
// one step). Whatever the timing, what the updater starts is the file it
// checked: the release's client, or nothing and "Fail"; never the player's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>

#include <iostream>

#include "fault_fixture.h"
#include "player.h"
#include "wait_for.h"

namespace corvane::test {
namespace {
namespace fs = std::filesystem;

const std::string Client = PLAIN_CLIENT_EXECUTABLE;
const std::string ClientRecord = "client_record.txt";
const std::string Mine = "mine";

class SwappedClient : public FaultFixture {};

// Who owned the file that ran as the client; nothing when none ran.
std::optional<uid_t> ownerOfTheStartedClient(const fs::path& install, std::chrono::milliseconds wait) {
    if (!test::waitFor([&] { return fs::exists(install / ClientRecord); }, wait)) return std::nullopt;
    const std::string text = readFile(install / ClientRecord);
    const auto at = text.find("exe-owner=");
    return at == std::string::npos ? static_cast<uid_t>(-1) : static_cast<uid_t>(std::stoul(text.substr(at + 10)));
}

TEST_F(SwappedClient, ThePlayersFileIsNeverStarted) {
    if (!canActAsPlayer()) GTEST_SKIP() << "needs root, to act as another user beside the updater";
    openFolderToPlayers(install);
    const std::string genuine = readFile(E2E_CLIENT);
    release = {{Client, genuine}, {"data/level.pak", randomBytes(300000, 7)}};
    publish(release);
    constexpr int Runs = 40;
    int genuineStarts = 0, refused = 0, missed = 0;
    for (int i = 0; i < Runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        forgetClientRecord();
        const pid_t player = startAsPlayer(install, [&] {
            // The player's program stands at one of the two names at every moment.
            struct stat at {};
            const bool mineThere = (lstat(Client.c_str(), &at) == 0 && at.st_uid == PlayerId) ||
                                   (lstat(Mine.c_str(), &at) == 0 && at.st_uid == PlayerId);
            if (!mineThere) {
                writePlayersProgram("mine.new", genuine);
                if (std::rename("mine.new", Mine.c_str()) != 0) throw std::runtime_error("rename");
            }
            for (unsigned n = 0;; ++n) {
                renameat2(AT_FDCWD, Client.c_str(), AT_FDCWD, Mine.c_str(), RENAME_EXCHANGE);
                if (n % 64 == 0) sched_yield();
            }
        });
        const RunResult result = run();
        stopPlayer(player);
        EXPECT_EQ(result.exitCode, 0);
        const bool failed = result.err.rfind("Fail: ", 0) == 0;
        const std::optional<uid_t> owner =
            ownerOfTheStartedClient(install, failed ? std::chrono::milliseconds(300) : std::chrono::seconds(5));
        EXPECT_NE(owner, std::optional<uid_t>(PlayerId)) << "the player's program ran as root";
        if (owner == uid_t{0}) ++genuineStarts;
        if (failed) {
            ++refused;
            EXPECT_EQ(owner, std::nullopt) << "a run that failed started a client";
        } else {
            EXPECT_EQ(result.err, "");
            // The kernel's lookup can miss a name in the instant of an
            // exchange: then nothing is started, as for a missing client.
            if (!owner) ++missed;
        }
    }
    std::cout << Runs << " runs: the release's client started in " << genuineStarts << ", refused (\"Fail\") in "
              << refused << ", its name missed in " << missed << "\n";
    EXPECT_EQ(genuineStarts + refused + missed, Runs);
    EXPECT_GT(genuineStarts, 0);
}

}  // namespace
}  // namespace corvane::test

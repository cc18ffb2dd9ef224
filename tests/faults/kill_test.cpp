// The updater is killed (SIGKILL) at random moments while it downloads and
// installs. Whatever the moment, every release path holds its old content or its
// new content whole (never a cut file), the install folder holds nothing else but
// spool files (possibly cut), aside names and folders, nothing outside it
// changes, and the next run leaves exactly the release.
#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "fault_fixture.h"
#include "wait_for.h"

namespace corvane::test {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

class KilledRun : public FaultFixture {
protected:
    Files before;  // the install as the user had it

    void SetUp() override {
        FaultFixture::SetUp();
        std::mt19937_64 random(7);
        release = makeRelease(random, 60, 300000);
        // Large bodies: written to their spool files while they arrive. (Every
        // body, small ones too, goes through a spool file renamed into place.)
        release["bin/engine.pak"] = std::string(12000000, 'E');
        release["data/maps/world.pak"] = std::string(6000000, 'W');
        publish(release);
        int i = 0;
        for (const auto& [path, content] : release) {
            if (i++ % 4 != 0) before[path] = "old " + path;
        }
        before["bin/engine.pak"] = "old engine";
        before["data/maps/world.pak"] = "old world";
    }

    void resetInstall() {
        for (const auto& entry : fs::directory_iterator(install))
            if (entry.path().filename() != PLAIN_CLIENT_EXECUTABLE) fs::remove_all(entry.path());
        for (const auto& [path, content] : before) put(path, content);
    }

    // After a kill: only known names; every release path holds the old file or
    // the release's whole; only a spool file may hold a prefix of it.
    void expectOnlyReleaseState(const std::string& when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(strayNames(release), std::set<std::string>{});
        for (const auto& [path, content] : installed()) {
            const std::string note = ResumeNoteSuffix;
            if (path.size() > note.size() && path.compare(path.size() - note.size(), note.size(), note) == 0)
                continue;  // a spool's resume note: named by strayNames, read by the next run
            std::string base = path;
            bool spool = false;
            for (const std::string& suffix : {std::string(PLAIN_ASIDE_SUFFIX), std::string(SpoolSuffix)}) {
                if (path.size() > suffix.size() &&
                    path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
                    base = path.substr(0, path.size() - suffix.size());
                    spool = suffix == SpoolSuffix;
                }
            }
            if (!release.count(base)) continue;  // reported by strayNames
            const std::string& wanted = release.at(base);
            const bool old = before.count(base) && before.at(base) == content;
            const bool prefix = content.size() <= wanted.size() && wanted.compare(0, content.size(), content) == 0;
            if (spool) {
                EXPECT_TRUE(prefix) << path << ": " << content.size() << " bytes of something else";
            } else {
                EXPECT_TRUE(old || content == wanted)
                    << path << ": " << content.size() << " bytes, neither old nor new";
            }
        }
    }

    // One kill at the moment chosen by killWhen, then checks, then a clean run.
    void killAndRepair(const std::string& label, const std::function<bool()>& killWhen, milliseconds latest) {
        resetInstall();
        forgetClientRecord();
        const auto outsideBefore = outsideInstall();
        const int requestsBefore = server->requestCount();
        auto updater = start();
        const auto began = std::chrono::steady_clock::now();
        bool killed = false;
        while (!updater->waitFor(milliseconds(0))) {
            if (killWhen() || std::chrono::steady_clock::now() - began >= latest) {
                updater->kill();
                killed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const auto at = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
        std::cout << "  " << label << ": " << (killed ? "killed" : "ended by itself") << " at " << at.count()
                  << " ms, after " << server->requestCount() - requestsBefore << " requests" << std::endl;
        if (!killed) {
            EXPECT_EQ(updater->exitCode(), 0);
        }
        EXPECT_EQ(differences(outsideInstall(), outsideBefore), "");
        expectOnlyReleaseState(label);
        expectCleanRunRestoresRelease();
    }
};

TEST_F(KilledRun, AtRandomMomentsTheNextRunRepairs) {
    // How long an undisturbed run takes to reach the client here, from which the
    // kill moments are drawn.
    resetInstall();
    const auto began = std::chrono::steady_clock::now();
    auto updater = start();
    ASSERT_TRUE(waitFor([&] { return fs::exists(install / "client_record.txt"); }, seconds(60)));
    const auto full = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(updater->waitFor(seconds(10)));
    EXPECT_EQ(differences(installed(), release), "");
    std::cout << "  undisturbed run reaches the client after " << full.count() << " ms" << std::endl;

    std::mt19937_64 random(testSeed("kill moments"));
    for (int round = 0; round < 5; ++round) {
        const milliseconds at(random() % static_cast<std::uint64_t>(full.count() + 1));
        killAndRepair(
            "random kill " + std::to_string(round) + " at " + std::to_string(at.count()) + " ms", [] { return false; },
            at);
    }
}

// Killed the moment a file's new content has appeared under its name: it is
// there whole, never a prefix.
TEST_F(KilledRun, WhileAFileIsBeingWritten) {
    const fs::path world = install / "data" / "maps" / "world.pak";
    const std::string old = before.at("data/maps/world.pak");
    killAndRepair(
        "kill as the file appears",
        [&] {
            std::error_code error;
            const auto size = fs::file_size(world, error);
            return !error && size != old.size();
        },
        seconds(30));
}

TEST_F(KilledRun, WhileALargeBodyIsSpooled) {
    const fs::path spool = install / (std::string("bin/engine.pak") + SpoolSuffix);
    killAndRepair(
        "kill mid-spool",
        [&] {
            std::error_code error;
            const auto size = fs::file_size(spool, error);
            return !error && size > 0;
        },
        seconds(30));
}

// The moments between moving a file aside and removing it, and between a
// spool file's creation and its rename, last microseconds and a poll rarely
// hits them; the states a kill leaves there are set up directly instead.
TEST_F(KilledRun, StatesLeftBetweenStepsAreCleanedUp) {
    resetInstall();
    int i = 0;
    for (const auto& [path, content] : release) {
        if (i % 3 == 0) {  // killed after the rename, before the removal
            std::error_code ignored;
            fs::remove(install / path, ignored);
            put(path + PLAIN_ASIDE_SUFFIX, "old " + path);
        } else if (i % 3 == 1) {  // killed while the body was spooled
            put(path + SpoolSuffix, content.substr(0, content.size() / 2));
        }
        ++i;
    }
    expectCleanRunRestoresRelease();
}

TEST_F(KilledRun, SeveralTimesInARowThenOnce) {
    std::mt19937_64 random(testSeed("repeated kills"));
    resetInstall();
    for (int round = 0; round < 4; ++round) {
        const auto outsideBefore = outsideInstall();
        auto updater = start();
        const milliseconds at(200 + random() % 1500);
        if (!updater->waitFor(at)) updater->kill();
        std::cout << "  kill " << round << " at " << at.count() << " ms" << std::endl;
        EXPECT_EQ(differences(outsideInstall(), outsideBefore), "");
        expectOnlyReleaseState("kill " + std::to_string(round));
    }
    expectCleanRunRestoresRelease();
}

}  // namespace
}  // namespace corvane::test

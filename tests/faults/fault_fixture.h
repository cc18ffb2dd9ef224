// The sandbox every fault test runs in: a temp folder holding the install folder,
// the server's folder and an "outside" folder of sentinel files that stands for
// the rest of the machine. The updater may change nothing but the install
// folder, so everything else is described before and after each run.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "fault_server.h"
#include "run_harness.h"
#include "temp_dir.h"

namespace corvane::test {

using Files = std::map<std::string, std::string>;

// The name a large body is spooled to while it downloads (removed by the next
// run when a run is killed mid-download).
inline constexpr char SpoolSuffix[] = ".corvane-part";
// The note beside a spool that lets a broken-off download continue.
inline constexpr char ResumeNoteSuffix[] = ".corvane-part.corvane-resume";

// Relative path -> "file:" + MD5 of the content, "dir", "link:" + target or "other", for
// everything under root (links are listed, never followed). Top-level names in
// skip are left out.
std::map<std::string, std::string> describeTree(const std::filesystem::path& root,
                                                const std::set<std::string>& skip = {});

// The seed of a randomised test: FAULT_SEED when set, otherwise a fresh one.
// Printed, so a failing run can be repeated.
std::uint64_t testSeed(const char* what);

// A release of count files with seeded contents and sizes up to maxSize, spread
// over a few folders; some are empty.
Files makeRelease(std::mt19937_64& random, int count, std::size_t maxSize);

// "" when equal; otherwise the paths that differ (missing, extra, other content).
std::string differences(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want);

// The updater started without waiting for it; its output goes to files in logs.
class RunningUpdater {
public:
    RunningUpdater(const std::string& program, const std::filesystem::path& directory,
                   const std::filesystem::path& logs);
    ~RunningUpdater();
    // Waits for the end, or until the deadline; false when it did not end.
    bool waitFor(std::chrono::milliseconds limit);
    void kill();  // SIGKILL to the process group, then reaped
    bool ended() const { return ended_; }
    int exitCode() const { return exitCode_; }
    std::string out() const;
    std::string err() const;

private:
    std::filesystem::path logs_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int exitCode_ = -1;
};

class FaultFixture : public ::testing::Test {
protected:
    TempDir root;
    TempDir logs;  // the output of started runs, away from the sandbox
    std::filesystem::path install = root / "install";
    std::filesystem::path served = root / "served";
    std::filesystem::path outside = root / "outside";
    std::unique_ptr<FaultServer> server;
    Files release;

    void SetUp() override;
    void TearDown() override;

    // Publishes files and their manifest under the default channel.
    void publish(const Files& files);
    void writeManifest(const std::string& body);
    void put(const std::string& path, const std::string& content);
    // A fresh server with the default (healthy) behaviour.
    void restartServer();

    RunResult run(std::chrono::seconds timeout = std::chrono::seconds(120));
    std::unique_ptr<RunningUpdater> start();
    Files installed();
    bool clientRan(std::chrono::milliseconds wait = std::chrono::seconds(5));
    void forgetClientRecord();

    // Everything but the install folder, as it stands now; run() compares it
    // before and after every run.
    std::map<std::string, std::string> outsideInstall() { return describeTree(root.path(), {"install"}); }
    // Names in the install folder that are neither release files, their aside
    // and spool names, their folders, nor the client and its record.
    std::set<std::string> strayNames(const Files& allowed);

    // The second, clean run: healthy server, exit code 0, nothing printed, the
    // client started, the install exactly the release, nothing outside touched.
    void expectCleanRunRestoresRelease() { expectCleanRunRestoresRelease(release); }
    void expectCleanRunRestoresRelease(const Files& expected);
};

void expectQuietLaunch(const RunResult& result);

}  // namespace corvane::test

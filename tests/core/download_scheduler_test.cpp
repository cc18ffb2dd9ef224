#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include "install/file_installer.h"
#include "loopback_server.h"
#include "temp_dir.h"
#include "run/download/download_scheduler.h"
#include "run/download/download_state.h"
#include "run/download/install_pool.h"
#include "run/download/scheduler_events.h"

namespace corvane {
namespace {

// The run's counters, as the run would own them.
DownloadState RunCounters;
using test::LoopbackServer;
using test::Reply;

void resetCounters(std::size_t total) {
    RunCounters.DownloadTotal = static_cast<std::int32_t>(total);
    RunCounters.FinishedCount = 0;
    RunCounters.LaunchReady = false;
    RunCounters.Tally = {};
}

DownloadSet makeSet(int count, const std::string& base = "u:") {
    DownloadSet set(base);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d", i);
        set.insert(name);
    }
    return set;
}

// A request source whose requests the test finishes by hand.
class FakeRequests {
public:
    struct Started {
        std::string url;
        std::shared_ptr<detail::RequestState<BodyResult>> state;
        CompletionNotifier notify;
        bool done = false;
    };

    RequestStarter starter() {
        return [this](const std::string&, const std::string& url, CompletionNotifier notify) {
            auto state = std::make_shared<detail::RequestState<BodyResult>>();
            state->ended = true;  // no transfer thread will touch it: the test finishes it
            started.push_back({url, state, std::move(notify)});
            return BodyFuture(state);
        };
    }

    void finish(std::size_t index, bool success) {
        Started& request = started.at(index);
        ASSERT_FALSE(request.done);
        {
            std::lock_guard<std::mutex> guard(request.state->lock);
            request.state->value.emplace(success ? BodyResult(std::make_unique<std::string>("body of " + request.url))
                                                 : BodyResult(BodyFailed));
            request.state->finished = true;
        }
        request.done = true;
        if (request.notify) request.notify();
    }

    std::vector<std::size_t> running() const {
        std::vector<std::size_t> indices;
        for (std::size_t i = 0; i < started.size(); ++i)
            if (!started[i].done) indices.push_back(i);
        return indices;
    }

    std::vector<std::string> urls() const {
        std::vector<std::string> result;
        for (const auto& s : started) result.push_back(s.url);
        return result;
    }

    std::vector<Started> started;
};

// Events that let the test act between passes; -1 ends the scheduler as a quit.
class ScriptedEvents : public SchedulerEvents {
public:
    explicit ScriptedEvents(std::function<int(int pass)> onWait) : onWait_(std::move(onWait)) {}
    int waitForEvent() override { return onWait_(pass_++); }
    CompletionNotifier completionNotifier() override { return {}; }

private:
    std::function<int(int)> onWait_;
    int pass_ = 0;
};

struct Installed {
    std::map<std::string, std::string> files;
    FileInstaller installer() {
        return [this](std::string path, BodyResult body) {
            files[path] = *body.releaseBody();
            return true;
        };
    }
};

TEST(DownloadScheduler, StartsTwelveInKeyOrderAndTopsUpAsRequestsFinish) {
    const DownloadSet set = makeSet(30);
    resetCounters(set.size());
    FakeRequests requests;
    Installed installed;
    ScriptedEvents events([&](int pass) {
        if (pass == 1) {
            EXPECT_EQ(requests.started.size(), 12u);
            requests.finish(3, true);
            requests.finish(0, true);
        } else if (pass == 2) {
            EXPECT_EQ(requests.started.size(), 12u);  // collected after this pass's start phase
        } else if (pass == 3) {
            EXPECT_EQ(requests.started.size(), 14u);
            EXPECT_EQ(requests.started[12].url, "u:f012");
            EXPECT_EQ(requests.started[13].url, "u:f013");
        }
        if (pass >= 3)
            for (std::size_t i : requests.running()) requests.finish(i, true);
        return 0;
    });
    EXPECT_EQ(runDownloadScheduler(RunCounters, set, events, requests.starter(), installed.installer()),
              SchedulerEnd::finished);
    std::vector<std::string> expected;
    for (const std::string& path : set) expected.push_back(set.urlOf(path));
    EXPECT_EQ(requests.urls(), expected);  // every path once, in key order
    EXPECT_EQ(installed.files.size(), 30u);
    EXPECT_EQ(installed.files["f007"], "body of u:f007");
    EXPECT_EQ(RunCounters.FinishedCount.load(), 30);
    EXPECT_TRUE(RunCounters.LaunchReady);
}

TEST(DownloadScheduler, FailedPathIsRetriedInALaterPassAtMostThreeTimes) {
    const DownloadSet set = makeSet(2);
    resetCounters(set.size());
    FakeRequests requests;
    Installed installed;
    std::vector<std::size_t> startedBeforePass;
    ScriptedEvents events([&](int) {
        startedBeforePass.push_back(requests.started.size());
        for (std::size_t i : requests.running()) requests.finish(i, requests.started[i].url == "u:f001");
        return 0;
    });
    runDownloadScheduler(RunCounters, set, events, requests.starter(), installed.installer());
    // f000 fails in every pass and is given up after its third attempt.
    EXPECT_EQ(requests.urls(), (std::vector<std::string>{"u:f000", "u:f001", "u:f000", "u:f000"}));
    // A failure collected in one pass is requested again by the next one.
    EXPECT_EQ(startedBeforePass, (std::vector<std::size_t>{0, 2, 2, 3, 3, 4}));
    EXPECT_EQ(installed.files.size(), 1u);
    EXPECT_EQ(RunCounters.FinishedCount.load(), 2);
    EXPECT_TRUE(RunCounters.LaunchReady);
}

// The loop ends when every path is installed or given up, never on a count of
// attempts: with one failure among many files, every other file is still
// fetched, and with every request failing, every path (the last ones in key
// order too) gets its three attempts. FinishedCount ends at DownloadTotal, so
// the bar ends at exactly 100 %.
TEST(DownloadScheduler, EndsOnlyWhenEveryPathIsInstalledOrGivenUp) {
    const struct {
        const char* name;
        int files;
        std::set<std::string> failing;   // urls that always fail
        std::set<std::string> failOnce;  // urls whose first attempt fails
    } cases[] = {
        {"one path failing alone", 1, {"u:f000"}, {}},
        {"one failure among thirty", 30, {"u:f004"}, {}},
        {"first attempts failing", 30, {}, {"u:f000", "u:f011", "u:f029"}},
        {"every request failing", 30, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DownloadSet set = makeSet(c.files);
        resetCounters(set.size());
        const bool allFail = c.failing.empty() && c.failOnce.empty();
        FakeRequests requests;
        Installed installed;
        std::map<std::string, int> attempts;
        std::set<std::size_t> heldOnce;
        ScriptedEvents events([&](int) {
            // Every third request stays in flight for one more pass.
            for (std::size_t i : requests.running()) {
                if (i % 3 == 2 && heldOnce.insert(i).second) continue;
                const std::string& url = requests.started[i].url;
                const int attempt = ++attempts[url];
                requests.finish(i, !allFail && !c.failing.count(url) && !(attempt == 1 && c.failOnce.count(url)));
            }
            return 0;
        });
        EXPECT_EQ(runDownloadScheduler(RunCounters, set, events, requests.starter(), installed.installer()),
                  SchedulerEnd::finished);
        EXPECT_TRUE(requests.running().empty()) << "a request was left in flight";
        for (const std::string& path : set) {
            const std::string url = set.urlOf(path);
            const bool givenUp = allFail || c.failing.count(url);
            EXPECT_EQ(installed.files.count(path), givenUp ? 0u : 1u) << path;
            EXPECT_EQ(attempts[url], givenUp ? 3 : c.failOnce.count(url) ? 2 : 1) << path;
        }
        EXPECT_EQ(RunCounters.FinishedCount.load(), c.files);
        EXPECT_TRUE(RunCounters.LaunchReady);
    }
}

TEST(DownloadScheduler, QuitCancelsRequestsInFlightWithoutLaunchReady) {
    const DownloadSet set = makeSet(20);
    resetCounters(set.size());
    FakeRequests requests;
    Installed installed;
    ScriptedEvents events([&](int pass) {
        if (pass == 1) requests.finish(0, true);
        return pass == 2 ? -1 : 0;
    });
    EXPECT_EQ(runDownloadScheduler(RunCounters, set, events, requests.starter(), installed.installer()),
              SchedulerEnd::quit);
    EXPECT_FALSE(RunCounters.LaunchReady);
    EXPECT_EQ(RunCounters.FinishedCount.load(), 1);
    for (std::size_t i : requests.running()) EXPECT_TRUE(requests.started[i].state->cancelled.load()) << i;
}

TEST(DownloadScheduler, InstallationFailureLeavesTheScheduler) {
    const DownloadSet set = makeSet(3);
    resetCounters(set.size());
    FakeRequests requests;
    ScriptedEvents events([&](int) {
        for (std::size_t i : requests.running()) requests.finish(i, true);
        return 0;
    });
    FileInstaller failing = [](std::string, BodyResult) -> bool { throw std::runtime_error("disk"); };
    EXPECT_THROW(runDownloadScheduler(RunCounters, set, events, requests.starter(), failing), std::runtime_error);
    EXPECT_FALSE(RunCounters.LaunchReady);
}

// The scheduler loop written plainly: every pass walks DownloadSet from its first
// entry; a path is finished once installed or failed three times. The real
// scheduler must issue the same requests.
void referenceScheduler(const DownloadSet& downloadSet, SchedulerEvents& events, const RequestStarter& start,
                        const FileInstaller& install) {
    std::map<std::string, BodyFuture> inFlight;
    std::unordered_map<std::string, std::int32_t> attempts;
    while (RunCounters.FinishedCount.load() != RunCounters.DownloadTotal.load()) {
        events.waitForEvent();
        if (inFlight.size() < 12) {
            for (const std::string& path : downloadSet) {
                if (inFlight.count(path)) continue;
                if (attempts[path] >= 3) continue;
                inFlight.emplace(path, start(path, downloadSet.urlOf(path), {}));
                if (inFlight.size() >= 12) break;
            }
        }
        for (auto it = inFlight.begin(); it != inFlight.end();) {
            if (!isReady(it->second)) {
                ++it;
                continue;
            }
            std::string path = it->first;
            BodyFuture handle = std::move(it->second);
            BodyResult result = take(handle);
            it = inFlight.erase(it);
            if (result.hasBody()) {
                install(path, std::move(result));
                attempts[path] = 500;
            } else if (++attempts[path] < 3) {
                continue;
            }
            if (RunCounters.FinishedCount.fetch_add(1) + 1 == RunCounters.DownloadTotal.load()) {
                RunCounters.LaunchReady = true;
                break;
            }
        }
    }
}

// Drives a scheduler with random completions and failures decided by seed.
std::vector<std::string> driveRandomly(bool reference, const DownloadSet& set, std::uint32_t seed) {
    resetCounters(set.size());
    FakeRequests requests;
    Installed installed;
    std::mt19937 random(seed);
    ScriptedEvents events([&](int) {
        for (std::size_t i : requests.running()) {
            const unsigned roll = random() % 100;
            if (roll < 40) requests.finish(i, roll >= 12);
        }
        return 0;
    });
    if (reference) {
        referenceScheduler(set, events, requests.starter(), installed.installer());
    } else {
        runDownloadScheduler(RunCounters, set, events, requests.starter(), installed.installer());
    }
    EXPECT_TRUE(requests.running().empty());
    std::vector<std::string> urls = requests.urls();
    urls.push_back("finished=" + std::to_string(RunCounters.FinishedCount.load()) +
                   " installed=" + std::to_string(installed.files.size()));
    return urls;
}

TEST(DownloadScheduler, IssuesExactlyTheRequestsOfTheFullWalk) {
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        const DownloadSet set = makeSet(1 + static_cast<int>(seed * 7 % 90));
        EXPECT_EQ(driveRandomly(false, set, seed), driveRandomly(true, set, seed)) << "seed " << seed;
    }
}

// Against a real server: never more than twelve at once, requests started in
// key order, a failing path tried at most three times, and the tally the run
// log reports (the given-up path with its last status, every attempt's bytes).
TEST(DownloadSchedulerOverHttp, ConcurrencyOrderAndAttempts) {
    LoopbackServer server;
    server.fallback([](const test::RecordedRequest& request) {
        if (request.path == "/f005") return Reply{500, "broken"};
        Reply reply{200, "content of " + request.path};
        reply.delayMs = 150;
        return reply;
    });
    const DownloadSet set = makeSet(30, server.url("/"));
    resetCounters(set.size());
    CompletionEvents events;
    Installed installed;
    std::vector<std::string> started;
    RequestStarter recording = [&](const std::string&, const std::string& url, CompletionNotifier notify) {
        started.push_back(url);
        return startFileRequest(url, FileRequestLimitMs, std::move(notify));
    };
    EXPECT_EQ(runDownloadScheduler(RunCounters, set, events, recording, installed.installer()), SchedulerEnd::finished);
    EXPECT_LE(server.maxConcurrent(), 12);
    EXPECT_GE(server.maxConcurrent(), 2);  // requests do overlap (exact overlap depends on load)
    ASSERT_GE(started.size(), 30u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(started[i], server.url("/" + *std::next(set.begin(), i)));
    EXPECT_EQ(std::count(started.begin(), started.end(), server.url("/f005")), 3);
    EXPECT_EQ(installed.files.count("f005"), 0u);
    EXPECT_EQ(installed.files["f001"], "content of /f001");
    // Nothing is stale but the path that failed three times.
    EXPECT_EQ(installed.files.size(), 29u);
    EXPECT_EQ(RunCounters.FinishedCount.load(), 30);
    EXPECT_TRUE(RunCounters.LaunchReady);

    const DownloadTally& tally = RunCounters.Tally;
    EXPECT_EQ(tally.installed, 29);
    ASSERT_EQ(tally.givenUp.size(), 1u);
    EXPECT_EQ(tally.givenUp[0].path, "f005");
    EXPECT_EQ(tally.givenUp[0].attempts, 3);
    EXPECT_EQ(tally.givenUp[0].lastStatus, 500);
    EXPECT_EQ(tally.givenUp[0].lastError, "");
    std::uint64_t bodies = 3 * std::string("broken").size();
    for (const auto& [path, content] : installed.files) bodies += content.size();
    EXPECT_EQ(tally.bytesReceived, bodies);
}

TEST(DownloadScheduler, ListedBytesNeedASizeForEveryPath) {
    const DownloadSet set = makeSet(3);
    constexpr std::int64_t Huge = 999999999999999999;  // the largest size a manifest can list
    const struct {
        const char* name;
        ListedSizes sizes;
        std::int64_t listed;
    } cases[] = {
        {"every path", {{"f000", 1}, {"f001", 20}, {"f002", 300}}, 321},
        {"every path, all empty", {{"f000", 0}, {"f001", 0}, {"f002", 0}}, 0},
        {"one path without", {{"f000", 1}, {"f002", 300}}, UnknownListedBytes},
        {"one path without, a size of another path", {{"f000", 1}, {"f002", 300}, {"g", 5}}, UnknownListedBytes},
        {"none", {}, UnknownListedBytes},
        {"three of the largest", {{"f000", Huge}, {"f001", Huge}, {"f002", Huge}}, 3 * Huge},
    };
    for (const auto& c : cases) EXPECT_EQ(listedBytesOf(set, c.sizes), c.listed) << c.name;
    EXPECT_EQ(listedBytesOf({}, {}), 0);
    // Ten of the largest would pass the 64-bit limit: held at the ceiling.
    const DownloadSet ten = makeSet(10);
    ListedSizes huge;
    for (const std::string& path : ten) huge[path] = Huge;
    EXPECT_EQ(listedBytesOf(ten, huge), std::numeric_limits<std::int64_t>::max() / 2);
}

// The byte counters over whole runs of real requests: a path that breaks off
// once and one given up leave received bytes at the bodies installed, and the
// listed total without what will not come.
TEST(DownloadSchedulerOverHttp, ByteCountersAcrossRetriesAndGivenUpPaths) {
    LoopbackServer server;
    const std::string large(300 * 1024, 'g');
    const std::string flaky(5000, 'f');
    server.reply("/good.bin", Reply{200, large});
    server.reply("/broken.bin", Reply{500, "broken"});
    std::atomic<int> flakyAttempts{0};
    server.fallback([&](const test::RecordedRequest&) {
        Reply reply{200, flaky};
        if (flakyAttempts++ == 0) reply.cutAfter = 1000;
        return reply;
    });
    test::TempDir folder;
    test::CurrentDirectory inFolder(folder.path());
    const DownloadSet set(server.url("/"), {"broken.bin", "flaky.bin", "good.bin"});
    const ListedSizes sizes = {{"broken.bin", 777}, {"flaky.bin", 5000}, {"good.bin", 300 * 1024}};
    DownloadState run;
    run.DownloadTotal = 3;
    run.ListedBytes = 777 + 5000 + 300 * 1024;
    CompletionEvents events;
    EXPECT_EQ(runDownloadScheduler(run, set, events, {}, {}, {}, sizes), SchedulerEnd::finished);

    EXPECT_EQ(test::readFile("flaky.bin"), flaky);
    EXPECT_EQ(run.Transfer.arrivedBytes.load(), 300 * 1024 + 1000 + 5000 + 3 * 6);
    EXPECT_EQ(run.Transfer.receivedBytes(), 300 * 1024 + 5000);
    EXPECT_EQ(run.ListedBytes.load(), 300 * 1024 + 5000);
    // Lengths as the server announced them for the file: once per path, never
    // an error page's.
    EXPECT_EQ(run.Transfer.announcedPaths.load(), 2);
    EXPECT_EQ(run.Transfer.announcedBytes.load(), 300 * 1024 + 5000);
}

// A body that arrived whole but could not take its place (the rename refused,
// as for a file nobody may replace) is not a downloaded file: it is given up
// with the attempts it took and why, never asked for again in the run, and
// the old file stays. The bytes came, so the bar's total keeps them.
TEST(DownloadSchedulerOverHttp, ABodyThatCannotTakeItsPlaceIsGivenUpNotCountedAsDownloaded) {
    LoopbackServer server;
    std::atomic<int> lateAttempts{0};
    server.fallback([&](const test::RecordedRequest& request) {
        if (request.path == "/late.bin" && lateAttempts++ == 0) return Reply{500, "busy"};
        return Reply{200, "new " + request.path.substr(1)};
    });
    test::TempDir folder;
    test::CurrentDirectory inFolder(folder.path());
    test::writeFile("locked.bin", "old locked");
    test::writeFile("late.bin", "old late");
    const auto refused = [](const std::string& name) {
        return name.rfind("locked.bin", 0) == 0 || name.rfind("late.bin", 0) == 0;
    };
    const ReplaceStep replace = [&](const platform::FolderHandle& fromFolder, const std::string& from,
                                    const platform::FolderHandle& toFolder, const std::string& to,
                                    platform::WhileHeld whileHeld) {
        return !refused(from) && !refused(to) && fromFolder.move(from, toFolder, to, whileHeld);
    };
    const FileInstaller install = [&](std::string path, BodyResult body) {
        return !installFileWith(std::move(path), std::move(body), replace).empty();
    };
    const DownloadSet set(server.url("/"), {"good.bin", "late.bin", "locked.bin"});
    const ListedSizes sizes = {{"good.bin", 12}, {"late.bin", 12}, {"locked.bin", 14}};
    DownloadState run;
    run.DownloadTotal = 3;
    run.ListedBytes = 12 + 12 + 14;
    CompletionEvents events;
    EXPECT_EQ(runDownloadScheduler(run, set, events, {}, install, {}, sizes), SchedulerEnd::finished);

    EXPECT_EQ(test::readFile("good.bin"), "new good.bin");
    EXPECT_EQ(test::readFile("late.bin"), "old late");
    EXPECT_EQ(test::readFile("locked.bin"), "old locked");
    EXPECT_EQ(run.FinishedCount.load(), 3);
    EXPECT_TRUE(run.LaunchReady);
    EXPECT_EQ(run.ListedBytes.load(), 12 + 12 + 14);
    const DownloadTally& tally = run.Tally;
    EXPECT_EQ(tally.installed, 1);
    ASSERT_EQ(tally.givenUp.size(), 2u);
    std::map<std::string, GivenUpPath> givenUp;
    for (const GivenUpPath& path : tally.givenUp) givenUp[path.path] = path;
    EXPECT_EQ(givenUp["late.bin"].attempts, 2);  // a 500, then a body that stayed out
    EXPECT_EQ(givenUp["locked.bin"].attempts, 1);
    for (const char* path : {"late.bin", "locked.bin"}) {
        EXPECT_EQ(givenUp[path].lastStatus, 200) << path;
        EXPECT_EQ(givenUp[path].lastError, NotInPlaceText) << path;
    }
    std::map<std::string, int> asked;
    for (const test::RecordedRequest& request : server.requests()) ++asked[request.path];
    EXPECT_EQ(asked, (std::map<std::string, int>{{"/good.bin", 1}, {"/late.bin", 2}, {"/locked.bin", 1}}));
}

// A cache in front of the server that still holds last release's body: the
// attempt after a body that did not match its digest asks past caches (both
// headers), so the new body comes in the same run. A transfer that broke off
// is retried as usual, and a first attempt never carries the headers.
TEST(DownloadSchedulerOverHttp, WrongBodyIsAskedForAgainPastCaches) {
    LoopbackServer server;
    const std::string oldBody = "last release's pack";
    const std::string newBody = "this release's pack";
    const std::string flaky(5000, 'f');
    std::atomic<int> flakyAttempts{0};
    server.fallback([&](const test::RecordedRequest& request) {
        if (request.path == "/flaky.bin") {
            Reply reply{200, flaky};
            if (flakyAttempts++ == 0) reply.cutAfter = 1000;
            return reply;
        }
        const bool pastCache = request.header("Cache-Control") == "no-cache";
        return Reply{200, pastCache ? newBody : oldBody};
    });
    test::TempDir folder;
    test::CurrentDirectory inFolder(folder.path());
    const DownloadSet set(server.url("/"), {"flaky.bin", "pack.bin"});
    const ExpectedDigests expected = {{"flaky.bin", ExpectedDigest::fromManifest(test::md5Hex(flaky), "")},
                                      {"pack.bin", ExpectedDigest::fromManifest(test::md5Hex(newBody), "")}};
    DownloadState run;
    run.DownloadTotal = 2;
    CompletionEvents events;
    EXPECT_EQ(runDownloadScheduler(run, set, events, {}, {}, expected), SchedulerEnd::finished);

    EXPECT_EQ(test::readFile("pack.bin"), newBody);
    EXPECT_EQ(test::readFile("flaky.bin"), flaky);
    EXPECT_EQ(run.Tally.installed, 2);
    struct Seen {
        std::string cacheControl;
        std::string pragma;
    };
    std::map<std::string, std::vector<Seen>> seen;
    for (const test::RecordedRequest& request : server.requests())
        seen[request.path].push_back({request.header("Cache-Control"), request.header("Pragma")});
    ASSERT_EQ(seen["/pack.bin"].size(), 2u);
    EXPECT_EQ(seen["/pack.bin"][0].cacheControl, "");
    EXPECT_EQ(seen["/pack.bin"][0].pragma, "");
    EXPECT_EQ(seen["/pack.bin"][1].cacheControl, "no-cache");
    EXPECT_EQ(seen["/pack.bin"][1].pragma, "no-cache");
    ASSERT_EQ(seen["/flaky.bin"].size(), 2u);
    for (const Seen& request : seen["/flaky.bin"]) EXPECT_EQ(request.cacheControl + request.pragma, "");
}

// Installs beside the scheduler: while one body waits to be put in place, the
// other requests are still started and collected and the other bodies
// installed; each path is installed once, a body that could not take its place
// is given up, and the run ends only once every install has ended.
TEST(DownloadSchedulerOverHttp, DownloadsGoOnWhileABodyIsBeingInstalled) {
    LoopbackServer server;
    std::atomic<int> served{0};
    server.fallback([&](const test::RecordedRequest& request) {
        ++served;
        return Reply{200, "new " + request.path.substr(1)};
    });
    test::TempDir folder;
    test::CurrentDirectory inFolder(folder.path());
    const DownloadSet set = makeSet(40, server.url("/"));
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, int> installs;
    bool firstReleasedByTheDownloads = false;
    const FileInstaller install = [&](std::string path, BodyResult body) {
        if (path == "f000") {
            // Held until every other body has come: on the scheduler's thread
            // this would hold the downloads too, until the wait runs out.
            std::unique_lock<std::mutex> guard(lock);
            firstReleasedByTheDownloads = changed.wait_for(guard, std::chrono::seconds(20), [&] {
                int others = 0;
                for (const auto& [name, count] : installs) others += count;
                return served.load() == 40 && others == 39;
            });
        }
        const bool inPlace = path != "f007" && !installFile(path, std::move(body)).empty();
        {
            std::lock_guard<std::mutex> guard(lock);
            ++installs[path];
        }
        changed.notify_all();
        return inPlace;
    };
    DownloadState run;
    run.DownloadTotal = 40;
    CompletionEvents events;
    EXPECT_EQ(runDownloadScheduler(run, set, events, {}, install, {}, {}, {}, nullptr, {}, 3), SchedulerEnd::finished);

    EXPECT_TRUE(firstReleasedByTheDownloads);
    EXPECT_EQ(installs.size(), 40u);
    for (const auto& [path, count] : installs) EXPECT_EQ(count, 1) << path;
    EXPECT_EQ(served.load(), 40);
    EXPECT_EQ(run.FinishedCount.load(), 40);
    EXPECT_TRUE(run.LaunchReady);
    EXPECT_EQ(run.Tally.installed, 39);
    ASSERT_EQ(run.Tally.givenUp.size(), 1u);
    EXPECT_EQ(run.Tally.givenUp[0].path, "f007");
    EXPECT_EQ(run.Tally.givenUp[0].attempts, 1);
    EXPECT_EQ(run.Tally.givenUp[0].lastStatus, 200);
    EXPECT_EQ(run.Tally.givenUp[0].lastError, NotInPlaceText);
    EXPECT_EQ(test::readFile("f000"), "new f000");
    EXPECT_EQ(test::readFile("f039"), "new f039");
}

// Downloads that outrun the disk do not pile up: while no install ends, no
// request starts once InstallsWaitingCap bodies wait (small ones wait in
// memory); each install that ends lets the next request go, and every path is
// installed once.
TEST(DownloadSchedulerOverHttp, NoRequestStartsWhileTooManyBodiesWaitForTheirInstall) {
    LoopbackServer server;
    std::atomic<int> served{0};
    server.fallback([&](const test::RecordedRequest& request) {
        ++served;
        return Reply{200, "new " + request.path.substr(1)};
    });
    test::TempDir folder;
    test::CurrentDirectory inFolder(folder.path());
    const int files = static_cast<int>(InstallsWaitingCap) + 60;
    const DownloadSet set = makeSet(files, server.url("/"));
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int servedWhileHeld = 0;
    std::atomic<int> installed{0};
    const FileInstaller install = [&](std::string path, BodyResult body) {
        {
            // The first installs wait until the downloads have come to rest.
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return released; });
        }
        ++installed;
        return !installFile(path, std::move(body)).empty();
    };
    std::thread holder([&] {
        int last = -1;
        while (served.load() != last) {  // no request for half a second: at rest
            last = served.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        std::lock_guard<std::mutex> guard(lock);
        servedWhileHeld = served.load();
        released = true;
        changed.notify_all();
    });
    DownloadState run;
    run.DownloadTotal = files;
    CompletionEvents events;
    EXPECT_EQ(runDownloadScheduler(run, set, events, {}, install, {}, {}, {}, nullptr, {}, 3), SchedulerEnd::finished);
    holder.join();

    // Those waiting, and the ones in flight as the last waiting place was taken.
    EXPECT_GE(servedWhileHeld, static_cast<int>(InstallsWaitingCap));
    EXPECT_LE(servedWhileHeld, static_cast<int>(InstallsWaitingCap + InFlightCap));
    EXPECT_EQ(served.load(), files);
    EXPECT_EQ(installed.load(), files);
    EXPECT_EQ(run.Tally.installed, files);
    EXPECT_EQ(test::readFile("f000"), "new f000");
    EXPECT_EQ(test::readFile("f" + std::to_string(files - 1)), "new f" + std::to_string(files - 1));
}

// A quit while bodies are being put in place: the scheduler returns only once
// the installs under way have ended (a rename is never cut off, and nothing
// writes the install folder after the run let go of it), and the bodies not
// yet taken up are dropped, not installed.
TEST(DownloadSchedulerOverHttp, AQuitWaitsForTheInstallsUnderWay) {
    LoopbackServer server;
    server.fallback([](const test::RecordedRequest&) { return Reply{200, "body"}; });
    test::TempDir folder;
    test::CurrentDirectory inFolder(folder.path());
    const DownloadSet set = makeSet(30, server.url("/"));
    CompletionEvents events;
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
    std::atomic<bool> stopped{false};
    const FileInstaller install = [&](std::string, BodyResult) {
        ++begun;
        if (!stopped.exchange(true)) events.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++ended;
        return true;
    };
    DownloadState run;
    run.DownloadTotal = 30;
    EXPECT_EQ(runDownloadScheduler(run, set, events, {}, install, {}, {}, {}, nullptr, {}, 2), SchedulerEnd::quit);
    const int endedAtReturn = ended.load();
    EXPECT_GE(endedAtReturn, 1);
    EXPECT_EQ(begun.load(), endedAtReturn);
    EXPECT_LE(endedAtReturn, 4);  // two under way at the quit, at most two more taken up as it came
    EXPECT_FALSE(run.LaunchReady);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(begun.load(), endedAtReturn);
}

TEST(InstallPool, WorkersAreBoundedByTheUsableCores) {
    const std::pair<unsigned, std::size_t> cases[] = {{1, 1}, {2, 1}, {4, 1}, {8, 2}, {15, 3}, {16, 4}, {64, 4}};
    for (const auto& [cores, workers] : cases) EXPECT_EQ(installWorkersFor(cores), workers) << cores;
}

}  // namespace
}  // namespace corvane

// A windowed download against a loopback server, driven the way the run drives
// it: window created, ticker started, restyled and hidden, shown, the page
// injected, then the scheduler pumping the window. Closing the window while
// files are still downloading ends the scheduler with a quit.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "platform/lifelong_thread.h"
#include "run/download/download_scheduler.h"
#include "run/download/download_state.h"
#include "run/download/scheduler_events.h"
#include "run/progress/window_events.h"
#include "temp_dir.h"
#include "run/progress/progress_report.h"
#include "window_harness.h"

namespace corvane::test {
namespace {

// The run's counters, as the run would own them.
DownloadState RunCounters;
ProgressSource RunProgress{RunCounters};

// The run's record: the ticker holds on to it for the rest of the process.
BrowserWindow RunWindow;

// The window's events, watched: once the ticker has moved the bar to half way,
// the window is closed the way the window manager closes it.
class CloseAtHalfWay final : public SchedulerEvents {
public:
    explicit CloseAtHalfWay(BrowserWindow& window) : window_(window), inner_(window) {}

    int waitForEvent() override {
        if (!closed_ && window_.site != nullptr &&
            pageValue(window_, "document.getElementById('pr_bar').style.width") == "50%") {
            takeScreenshot();
            closed_ = true;
            closedAt_ = std::chrono::steady_clock::now();
            gtk_window_close(GTK_WINDOW(window_.handle));
        }
        return inner_.waitForEvent();
    }
    CompletionNotifier completionNotifier() override { return inner_.completionNotifier(); }

    bool closed() const { return closed_; }
    std::chrono::steady_clock::time_point closedAt() const { return closedAt_; }

private:
    // A picture of the running window for the documentation (kept in the build
    // folder); the screenshot test checks the pixels.
    void takeScreenshot() {
        runMainContextFor(600);  // the bar's transition
        const std::string file = std::string(WINDOW_TEST_OUTPUT_DIR) + "/window_during_download.png";
        if (std::system("command -v import >/dev/null 2>&1") != 0) return;
        if (std::system(("import -window root -crop 600x400+212+184 '" + file + "'").c_str()) != 0) {
            ADD_FAILURE() << "no screenshot";
        }
    }

    BrowserWindow& window_;
    WindowEvents inner_;
    bool closed_ = false;
    std::chrono::steady_clock::time_point closedAt_;
};

// Resets the run's counters for the download set, then opens the window with the
// page injected. The page's invoke calls go to onPageCommand; reading the bar
// needs a recording handler as well.
void openRunWindow(const DownloadSet& downloadSet, std::int64_t listedBytes = UnknownListedBytes) {
    RunCounters.DownloadTotal = static_cast<std::int32_t>(downloadSet.size());
    RunCounters.FinishedCount = 0;
    RunCounters.LaunchReady = false;
    RunCounters.ListedBytes = listedBytes;
    RunCounters.Transfer.arrivedBytes = 0;
    RunCounters.Transfer.discardedBytes = 0;
    RunCounters.Transfer.announcedBytes = 0;
    RunCounters.Transfer.announcedPaths = 0;
    RunProgress.recentRate = TransferRate{};

    RunWindow = runRecord(RunStartUrl, onPageCommand);
    RunWindow.owner = &RunProgress;
    ASSERT_EQ(0, createBrowserWindow(RunWindow));
    platform::startLifelongThread([] { progressTicker(&RunWindow); });
    restyleAndHideWindow(RunWindow);
    showBrowserWindow(RunWindow);
    pumpMessage(RunWindow);
    const char* page = loadProgressPage();
    ASSERT_NE(nullptr, page);
    ASSERT_EQ(0, evaluateScript(RunWindow, page));
    RunWindow.invokeHandler = recordAndRunPageCommand;
}

TEST(WindowedRunTest, ClosingTheWindowMidDownloadQuitsPromptly) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";

    LoopbackServer server;
    DownloadSet downloadSet(server.url("/"));
    for (int i = 0; i < 8; ++i) {
        const std::string path = "part" + std::to_string(i) + ".bin";
        Reply reply(200, std::string(1000 + i, static_cast<char>('a' + i)));
        // Half the files come at once, the other half only after a long pause.
        if (i >= 4) reply.delayMs = 4000;
        server.reply("/" + path, reply);
        downloadSet.insert(path);
    }
    TempDir folder;
    CurrentDirectory inFolder(folder.path());
    ASSERT_NO_FATAL_FAILURE(openRunWindow(downloadSet));
    CloseAtHalfWay events(RunWindow);
    const SchedulerEnd end = runDownloadScheduler(RunCounters, downloadSet, events);
    const auto quitAfter = std::chrono::steady_clock::now() - events.closedAt();

    ASSERT_TRUE(events.closed()) << "the bar never showed half the files done";
    EXPECT_EQ(SchedulerEnd::quit, end);
    EXPECT_FALSE(RunCounters.LaunchReady.load());
    EXPECT_EQ(4, RunCounters.FinishedCount.load());
    // Long before the slow files' 4 s pause is over: the requests in flight were
    // cancelled, not waited for.
    EXPECT_LT(quitAfter, std::chrono::milliseconds(3000));
    EXPECT_EQ(nullptr, RunWindow.site);
    for (int i = 0; i < 8; ++i) {
        const bool present = std::filesystem::exists(folder / ("part" + std::to_string(i) + ".bin"));
        EXPECT_EQ(i < 4, present) << i;
    }
}

// The bar counts finished files, installed or given up: with a file that fails
// three times among others, the loop waits for every file and the bar ends at
// exactly 100 %.
TEST(WindowedRunTest, BarEndsAtExactlyOneHundredPercentWithAFileGivenUp) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";

    LoopbackServer server;
    DownloadSet downloadSet(server.url("/"));
    for (int i = 0; i < 6; ++i) {
        const std::string path = "file" + std::to_string(i) + ".bin";
        server.reply("/" + path, i == 2 ? Reply(500, "no") : Reply(200, std::string(100 + i, 'f')));
        downloadSet.insert(path);
    }
    TempDir folder;
    CurrentDirectory inFolder(folder.path());
    ASSERT_NO_FATAL_FAILURE(openRunWindow(downloadSet));

    WindowEvents events(RunWindow);
    EXPECT_EQ(SchedulerEnd::finished, runDownloadScheduler(RunCounters, downloadSet, events));
    EXPECT_TRUE(RunCounters.LaunchReady.load());
    EXPECT_EQ(6, RunCounters.FinishedCount.load());
    const auto paths = server.requestedPaths();
    EXPECT_EQ(3, std::count(paths.begin(), paths.end(), "/file2.bin"));
    // The ticker's next refresh (posted to the window every 100 ms) shows the end.
    std::string width;
    for (int i = 0; i < 30 && width != "100%"; ++i) {
        pumpMessage(RunWindow);
        width = pageValue(RunWindow, "document.getElementById('pr_bar').style.width");
    }
    EXPECT_EQ("100%", width);
}

// What the line beneath the bar shows at each pass of a download: read from
// the page itself, between the scheduler's waits.
struct LineView {
    std::string bytes, speed, timeLeft, barWidth;
    bool operator!=(const LineView& other) const {
        return bytes != other.bytes || speed != other.speed || timeLeft != other.timeLeft || barWidth != other.barWidth;
    }
};

class WatchTheLine final : public SchedulerEvents {
public:
    explicit WatchTheLine(BrowserWindow& window) : window_(window), inner_(window) {}

    int waitForEvent() override {
        if (window_.site != nullptr) {
            LineView view{text("pr_bytes"), text("pr_speed"), text("pr_left"),
                          pageValue(window_, "document.getElementById('pr_bar').style.width")};
            if (seen.empty() || seen.back() != view) seen.push_back(view);
            if (!screenshotTaken_ && !view.timeLeft.empty()) takeScreenshot();
        }
        return inner_.waitForEvent();
    }
    CompletionNotifier completionNotifier() override { return inner_.completionNotifier(); }

    std::vector<LineView> seen;

private:
    std::string text(const char* id) {
        return pageValue(window_, std::string("document.getElementById('") + id + "').textContent");
    }
    // The picture of the window in the README: the line with every part shown.
    void takeScreenshot() {
        screenshotTaken_ = true;
        runMainContextFor(600);  // the bar's transition
        const std::string file = std::string(WINDOW_TEST_OUTPUT_DIR) + "/window_line_during_download.png";
        if (std::system("command -v import >/dev/null 2>&1") != 0) return;
        if (std::system(("import -window root -crop 600x400+212+184 '" + file + "'").c_str()) != 0) {
            ADD_FAILURE() << "no screenshot";
        }
    }

    BrowserWindow& window_;
    WindowEvents inner_;
    bool screenshotTaken_ = false;
};

double leadingNumber(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Two files over a slow line, with the sizes the manifest lists: the line shows
// bytes received of the total, rising; a speed once a second has passed; a time
// left; the bar follows the bytes.
TEST(WindowedRunTest, TheLineShowsBytesSpeedAndTimeLeftAsTheyRise) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";

    LoopbackServer server;
    DownloadSet downloadSet(server.url("/"));
    ListedSizes sizes;
    constexpr std::size_t FileBytes = 768 * 1024;
    for (int i = 0; i < 2; ++i) {
        const std::string path = "slow" + std::to_string(i) + ".pak";
        Reply reply(200, std::string(FileBytes, static_cast<char>('p' + i)));
        reply.pieceBytes = 16 * 1024;  // 320 KB a second for each file: about 2.4 s
        reply.pieceGapMs = 50;
        server.reply("/" + path, reply);
        downloadSet.insert(path);
        sizes[path] = FileBytes;
    }
    TempDir folder;
    CurrentDirectory inFolder(folder.path());
    ASSERT_NO_FATAL_FAILURE(openRunWindow(downloadSet, 2 * FileBytes));
    WatchTheLine events(RunWindow);
    EXPECT_EQ(SchedulerEnd::finished, runDownloadScheduler(RunCounters, downloadSet, events, {}, {}, {}, sizes));
    EXPECT_EQ(RunCounters.Transfer.receivedBytes(), std::int64_t(2 * FileBytes));

    const std::vector<LineView>& seen = events.seen;
    ASSERT_GE(seen.size(), 5u) << "the line hardly changed";
    const std::regex bytesOfTotal("[0-9.]+ (B|KB|MB) of 1\\.5 MB");
    const std::regex speed("[0-9.]+ (B|KB|MB)/s");
    const std::regex timeLeft("about [0-9]+ s left");
    double lastBytes = -1;
    double lastBar = -1;
    int risesOfBytes = 0;
    bool speedShown = false;
    bool timeLeftShown = false;
    for (const LineView& view : seen) {
        SCOPED_TRACE(view.bytes + " | " + view.speed + " | " + view.timeLeft + " | " + view.barWidth);
        if (view.bytes.empty()) continue;  // before the first refresh
        EXPECT_TRUE(std::regex_match(view.bytes, bytesOfTotal));
        // Bytes in whatever unit, compared in bytes.
        const double scale = view.bytes.find(" MB of") != std::string::npos   ? 1048576.0
                             : view.bytes.find(" KB of") != std::string::npos ? 1024.0
                                                                              : 1.0;
        const double bytes = leadingNumber(view.bytes) * scale;
        EXPECT_GE(bytes, lastBytes);
        if (bytes > lastBytes && lastBytes >= 0) ++risesOfBytes;
        lastBytes = bytes;
        const double bar = leadingNumber(view.barWidth);
        EXPECT_GE(bar, lastBar);
        lastBar = bar;
        if (!view.speed.empty()) {
            EXPECT_TRUE(std::regex_match(view.speed, speed));
            speedShown = true;
        }
        if (!view.timeLeft.empty()) {
            EXPECT_TRUE(std::regex_match(view.timeLeft, timeLeft));
            EXPECT_FALSE(view.speed.empty()) << "a time left without a speed";
            timeLeftShown = true;
        }
    }
    EXPECT_GE(risesOfBytes, 3);
    EXPECT_TRUE(speedShown);
    EXPECT_TRUE(timeLeftShown);
    // The bar moved by bytes: part way while the two files, started together,
    // were both still arriving.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const LineView& view) {
        const double bar = leadingNumber(view.barWidth);
        return bar > 5 && bar < 95;
    }));
    // The line lies beneath the bar, inside the strip.
    EXPECT_EQ("1", pageValue(RunWindow,
                             "document.getElementById('pr_line').getBoundingClientRect().top >= "
                             "document.querySelector('.progress').getBoundingClientRect().bottom ? 1 : 0"));
    EXPECT_EQ("1", pageValue(RunWindow,
                             "document.getElementById('pr_line').getBoundingClientRect().bottom <= "
                             "document.querySelector('.content').getBoundingClientRect().bottom ? 1 : 0"));
}

}  // namespace
}  // namespace corvane::test

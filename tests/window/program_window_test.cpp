// The real program on the tests' Xvfb display: a run with nothing to download
// makes no window and loads no window toolkit; a run with downloads shows the
// window; a run without a display never loads the toolkit, even while it
// downloads. What the process has loaded is read from /proc/<pid>/maps.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "run_harness.h"
#include "temp_dir.h"
#include "wait_for.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace corvane::test {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const WindowTitle = "Corvane Updater";

// Windows come and go while the tree is walked; a request about one that is
// gone must not end the test (Xlib's default handler exits the process).
int ignoreVanishedWindow(Display*, XErrorEvent*) { return 0; }

// Calls visit(display, window) for every window on the display that carries
// the run's title.
void forEachRunWindow(const std::function<void(Display*, Window)>& visit) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    XSetErrorHandler(ignoreVanishedWindow);
    const std::function<void(Window)> walk = [&](Window window) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) != 0 && name != nullptr) {
            const bool titled = std::string(name) == WindowTitle;
            XFree(name);
            if (titled) visit(display, window);
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return;
        for (unsigned int i = 0; i < count; ++i) walk(children[i]);
        if (children != nullptr) XFree(children);
    };
    walk(DefaultRootWindow(display));
    XFlush(display);
    XCloseDisplay(display);
}

// True when a viewable window with the run's title exists on the display.
bool windowShown() {
    bool shown = false;
    forEachRunWindow([&](Display* display, Window window) {
        XWindowAttributes attributes{};
        shown =
            shown || (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable);
    });
    return shown;
}

// Asks the run's window to close, as a window manager does (Alt+F4).
bool closeWindow() {
    bool sent = false;
    forEachRunWindow([&](Display* display, Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        sent = XSendEvent(display, window, False, NoEventMask, &event) != 0 || sent;
    });
    return sent;
}

// The window toolkit's libraries, or the host module that brings them.
bool mapsWindowToolkit(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libgtk-3") != std::string::npos || line.find("libwebkit2gtk") != std::string::npos ||
            line.find("corvane-window-gtk") != std::string::npos) {
            return true;
        }
    }
    return false;
}

class ProgramWindowTest : public ::testing::Test {
protected:
    TempDir root;
    fs::path served = root / "served";
    fs::path install = root / "install";
    LoopbackServer server{E2E_PORT};
    const std::string channel = PLAIN_DEFAULT_CHANNEL_PART;
    const fs::path clientRecord = install / "client_record.txt";

    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
        fs::create_directories(install);
        fs::copy_file(E2E_CLIENT, install / PLAIN_CLIENT_EXECUTABLE);
        server.serveDirectory(served);
    }

    void publish(const std::map<std::string, std::string>& files) {
        for (const auto& [path, content] : files) writeFile(served / channel / path, content);
        writeFile(served / channel / PLAIN_MANIFEST_FILE_NAME, manifestFor(files));
    }

    // Starts the program in the install folder, with or without the display.
    pid_t start(bool withDisplay) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (!withDisplay && (text.rfind("DISPLAY=", 0) == 0 || text.rfind("WAYLAND_DISPLAY=", 0) == 0)) continue;
            environment.push_back(text);
        }
        std::vector<char*> envp;
        for (std::string& text : environment) envp.push_back(text.data());
        envp.push_back(nullptr);
        std::string program = E2E_UPDATER;
        char* argv[] = {program.data(), nullptr};
        const std::string folder = install.string();
        const pid_t child = fork();
        if (child == 0) {
            if (chdir(folder.c_str()) != 0) _exit(127);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        return child;
    }

    static int finish(pid_t pid) {
        int status = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(ProgramWindowTest, ANoOpRunMakesNoWindowAndLoadsNoToolkit) {
    const std::map<std::string, std::string> release = {{"game.dat", "current"}, {"maps/one.pak", "one"}};
    publish(release);
    for (const auto& [path, content] : release) writeFile(install / path, content);

    const pid_t pid = start(true);
    bool windowSeen = false;
    // The client starts; the updater then waits 1.5 s before it ends, its run
    // complete: what it has loaded by now, it loaded for the run.
    const bool clientStarted = waitFor(
        [&] {
            windowSeen = windowSeen || windowShown();
            return fs::exists(clientRecord);
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(clientStarted);
    EXPECT_FALSE(mapsWindowToolkit(pid));
    EXPECT_FALSE(windowSeen);
    EXPECT_EQ(finish(pid), 0);
    EXPECT_FALSE(windowSeen || windowShown());
}

TEST_F(ProgramWindowTest, ARunWithDownloadsShowsTheWindowWhileItDownloads) {
    publish({{"game.dat", "new"}});
    Reply slow(200, "new");
    slow.delayMs = 3000;
    server.reply("/" + channel + "game.dat", slow);

    const pid_t pid = start(true);
    EXPECT_TRUE(waitFor([] { return windowShown(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(mapsWindowToolkit(pid));
    EXPECT_TRUE(waitFor([&] { return fs::exists(clientRecord); }, std::chrono::seconds(30)));
    EXPECT_EQ(finish(pid), 0);
    EXPECT_EQ(readFile(install / "game.dat"), "new");
}

// Closing the window while files are still on their way stops the run at once:
// the transfers are cancelled, the client is not started.
TEST_F(ProgramWindowTest, ClosingTheWindowMidDownloadEndsTheRunWithoutTheClient) {
    publish({{"fast.dat", "fast"}, {"slow.dat", "slow"}});
    Reply slow(200, "slow");
    slow.delayMs = 10000;
    server.reply("/" + channel + "slow.dat", slow);

    const pid_t pid = start(true);
    ASSERT_TRUE(waitFor([&] { return fs::exists(install / "fast.dat"); }, std::chrono::seconds(20)));
    // The window shows for a moment while it is made; the user closes it once
    // it is up with its page.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(waitFor([] { return windowShown(); }, std::chrono::seconds(20)));
    const auto closedAt = Clock::now();
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(finish(pid), 0);
    EXPECT_LT(Clock::now() - closedAt, std::chrono::seconds(4));  // long before the slow file arrives
    EXPECT_FALSE(fs::exists(clientRecord));
    EXPECT_FALSE(fs::exists(install / "slow.dat"));
    // The run log tells support the player quit, with what had arrived.
    const std::string log = readFile(install / PLAIN_RUN_LOG_FILE_NAME);
    EXPECT_NE(log.find("\nfiles: 2 checked, 0 current, 0 skipped as unsafe, 2 to download, 1 downloaded, 0 given up\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\nend: quit while downloading, client not started\n"), std::string::npos) << log;
}

// From the moment the window is first on screen, a close ends the run and the
// process at once, whatever the run is doing: the web view still being made,
// the window being restyled and shown again, the page going in, files on their
// way. Each moment is a run of its own; the close goes out that long after the
// window was first seen.
TEST_F(ProgramWindowTest, ACloseAtAnyMomentAfterTheWindowAppearsEndsTheRunWithoutTheClient) {
    publish({{"fast.dat", "fast"}, {"slow.dat", "slow"}});
    Reply slow(200, "slow");
    slow.delayMs = 8000;
    server.reply("/" + channel + "slow.dat", slow);

    for (const int delayMs : {0, 20, 60, 150, 300, 600, 1200}) {
        SCOPED_TRACE("close " + std::to_string(delayMs) + " ms after the window appeared");
        fs::remove(clientRecord);
        fs::remove(install / "fast.dat");
        const pid_t pid = start(true);
        ASSERT_TRUE(waitFor([] { return windowShown(); }, std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const auto closedAt = Clock::now();
        ASSERT_TRUE(closeWindow());
        EXPECT_EQ(finish(pid), 0);
        // About a second; the slow file would take eight.
        EXPECT_LT(Clock::now() - closedAt, std::chrono::milliseconds(2500));
        EXPECT_FALSE(fs::exists(clientRecord));
        EXPECT_FALSE(fs::exists(install / "slow.dat"));
        const std::string log = readFile(install / PLAIN_RUN_LOG_FILE_NAME);
        const std::string lastEnd = log.substr(log.rfind("\nend: "));
        EXPECT_EQ(lastEnd.rfind("\nend: quit while downloading, client not started\n", 0), 0u) << lastEnd;
    }
}

// A quit keeps what had arrived of a large file: the next run asks only for the
// rest, under the validator of the answer those bytes came from.
TEST_F(ProgramWindowTest, AQuitMidDownloadLeavesASpoolTheNextRunContinues) {
    std::string body(6u << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 13) ^ (i >> 10));
    publish({{"big.pak", body}});
    const std::string path = "/" + channel + "big.pak";
    const std::size_t kept = 3'000'000;
    Reply stalled(200, body, {{"ETag", "\"first\""}});
    stalled.cutAfter = kept;
    stalled.stallMs = 15000;
    server.reply(path, stalled);

    const pid_t pid = start(true);
    const fs::path spool = install / "big.pak.corvane-part";
    ASSERT_TRUE(waitFor([&] { return fs::exists(spool) && fs::file_size(spool) > 0; }, std::chrono::seconds(20)));
    ASSERT_TRUE(waitFor([] { return windowShown(); }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(closeWindow());
    EXPECT_EQ(finish(pid), 0);
    EXPECT_FALSE(fs::exists(clientRecord));
    ASSERT_TRUE(fs::exists(spool));
    EXPECT_EQ(fs::file_size(spool), kept);
    EXPECT_TRUE(fs::exists(install / "big.pak.corvane-part.corvane-resume"));

    server.reply(
        path, Reply(206, body.substr(kept),
                    {{"ETag", "\"first\""},
                     {"Content-Range", "bytes " + std::to_string(kept) + "-" + std::to_string(body.size() - 1) + "/" +
                                           std::to_string(body.size())}}));
    const pid_t next = start(false);
    EXPECT_EQ(finish(next), 0);
    EXPECT_EQ(readFile(install / "big.pak"), body);
    const test::RecordedRequest last = server.requests().back();
    EXPECT_EQ(last.header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(last.header("If-Range"), "\"first\"");
    EXPECT_FALSE(fs::exists(spool));
}

TEST_F(ProgramWindowTest, AHeadlessRunNeverLoadsTheToolkitEvenWhileDownloading) {
    publish({{"game.dat", "new"}});
    Reply slow(200, "new");
    slow.delayMs = 2000;
    server.reply("/" + channel + "game.dat", slow);
    const std::string filePath = "/" + channel + "game.dat";

    const pid_t pid = start(false);
    ASSERT_TRUE(waitFor(
        [&] {
            const auto paths = server.requestedPaths();
            return std::find(paths.begin(), paths.end(), filePath) != paths.end();
        },
        std::chrono::seconds(20)));
    // Past the point where a window would have been made.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(mapsWindowToolkit(pid));
    EXPECT_TRUE(waitFor([&] { return fs::exists(clientRecord); }, std::chrono::seconds(30)));
    EXPECT_FALSE(mapsWindowToolkit(pid));
    EXPECT_EQ(finish(pid), 0);
    EXPECT_FALSE(windowShown());
}

}  // namespace
}  // namespace corvane::test

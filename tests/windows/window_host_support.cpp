#include "window_host_support.h"

#include <ole2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "scripted_browser.h"

namespace corvane::test {
namespace {

void recordText(BrowserWindow&, const char* text) { handedToHandler().emplace_back(text); }

}  // namespace

std::vector<std::string>& handedToHandler() {
    static std::vector<std::string> texts;
    return texts;
}

BrowserWindow runRecord(const char* startUrl) {
    handedToHandler().clear();
    BrowserWindow window;
    window.startUrl = startUrl;
    window.title = "Corvane Updater";
    window.width = 600;
    window.height = 400;
    window.resizable = 0;
    window.invokeHandler = recordText;
    return window;
}

bool takeQuitMessage() {
    MSG message{};
    return PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
}

bool discardMessages() {
    // Bounded: a control may post to itself as fast as messages are taken.
    MSG message{};
    bool quit = false;
    for (int taken = 0; taken < 1000 && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE); ++taken) {
        quit = quit || message.message == WM_QUIT;
    }
    return quit;
}

HWND hostClassWindow() { return FindWindowA(HostWindowClass, nullptr); }

bool oleReleased() {
    const HRESULT answer = OleInitialize(nullptr);
    if (SUCCEEDED(answer)) OleUninitialize();
    return answer == S_OK;
}

bool comStillInitialised() {
    const HRESULT answer = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(answer)) CoUninitialize();
    return answer == S_FALSE;
}

void tearDownHost(BrowserWindow& window) {
    if (window.handle != nullptr && IsWindow(static_cast<HWND>(window.handle))) {
        DestroyWindow(static_cast<HWND>(window.handle));
    }
    discardMessages();
    shutdownBrowserHost();
    scripted::dropExtraReference();
    scripted::uninstall();
}

}  // namespace corvane::test

// COM stays initialised for the whole program, so the stand-in control can be
// registered before the host initialises OLE. A child started with
// --create-window only creates the window (the emulation value test runs it
// under another file name).
int main(int argc, char** argv) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
    if (argc == 2 && std::strcmp(argv[1], "--create-window") == 0) {
        scripted::install(scripted::failingAt(scripted::Failing::ClassObject));
        corvane::BrowserWindow window = corvane::test::runRecord();
        corvane::createBrowserWindow(window);
        corvane::test::tearDownHost(window);
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "no test matched the filter\n");
        return 1;
    }
    CoUninitialize();
    return result;
}

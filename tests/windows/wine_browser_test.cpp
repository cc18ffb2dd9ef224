// The window host embedding Wine's own WebBrowser object, with the browser DLLs
// enabled and the HTML engine disabled: the embedding, sizing, loop step and
// teardown run against a real control; there is no document, so script cannot.
#include <gtest/gtest.h>

#include "window/host_win32/browser_site.h"
#include "window/host_win32/com_handles.h"
#include "window_host_support.h"

namespace corvane::test {
namespace {

// The control's outermost child window of the progress window.
HWND controlWindow(HWND parent) { return GetWindow(parent, GW_CHILD); }

void expectFillsClientArea(HWND parent, LONG width, LONG height) {
    HWND child = controlWindow(parent);
    ASSERT_NE(child, nullptr) << "the control made no window in ours";
    RECT client{};
    GetClientRect(parent, &client);
    EXPECT_EQ(client.right, width);
    EXPECT_EQ(client.bottom, height);
    RECT placed{};
    GetWindowRect(child, &placed);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&placed), 2);
    EXPECT_EQ(placed.left, 0);
    EXPECT_EQ(placed.top, 0);
    EXPECT_EQ(placed.right, width);
    EXPECT_EQ(placed.bottom, height);
}

int keysSeen = 0;
LRESULT CALLBACK countKeys(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_KEYDOWN) ++keysSeen;
    return DefWindowProcA(handle, message, wParam, lParam);
}

TEST(WineBrowser, EmbedsSizesServesAndTearsDown) {
    BrowserWindow window = runRecord();
    ASSERT_EQ(createBrowserWindow(window), 0) << "Wine's WebBrowser could not be embedded";
    HWND handle = static_cast<HWND>(window.handle);
    ASSERT_NE(window.site, nullptr);
    // The control holds our client site and went in-place active in our window,
    // which it learnt through the site's GetWindow / GetWindowContext.
    IOleClientSite* held = nullptr;
    ASSERT_EQ(window.site->browser->GetClientSite(&held), S_OK);
    EXPECT_EQ(held, window.site->client());
    if (held != nullptr) held->Release();
    auto inPlace = win32::query<IOleInPlaceObject>(window.site->browser);
    ASSERT_TRUE(inPlace);
    HWND active = nullptr;
    ASSERT_EQ(inPlace->GetWindow(&active), S_OK);
    EXPECT_EQ(GetAncestor(active, GA_ROOT), handle);
    inPlace.reset();
    RECT client{};
    GetClientRect(handle, &client);
    expectFillsClientArea(handle, client.right, client.bottom);

    restyleAndHideWindow(window);
    expectFillsClientArea(handle, 600, 400);
    showBrowserWindow(window);

    EXPECT_EQ(evaluateScript(window, "return 1"), -1) << "no HTML engine, no document";

    WNDCLASSA keyClass{};
    keyClass.lpfnWndProc = countKeys;
    keyClass.hInstance = GetModuleHandleA(nullptr);
    keyClass.lpszClassName = "WineBrowserKeys";
    RegisterClassA(&keyClass);
    HWND keys =
        CreateWindowExA(0, "WineBrowserKeys", "", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
    discardMessages();
    PostMessageA(keys, WM_KEYDOWN, 'A', 1);
    // The control's own posted messages may come first.
    for (int step = 0; step < 100 && keysSeen == 0; ++step) EXPECT_EQ(pumpMessage(window), 0);
    EXPECT_EQ(keysSeen, 1) << "the control did not hand the key back";
    DestroyWindow(keys);

    ASSERT_TRUE(DestroyWindow(handle));
    EXPECT_EQ(window.site, nullptr);
    EXPECT_EQ(hostClassWindow(), nullptr);
    EXPECT_TRUE(discardMessages()) << "no quit message after WM_DESTROY";
    shutdownBrowserHost();
    EXPECT_TRUE(oleReleased());
}

}  // namespace
}  // namespace corvane::test

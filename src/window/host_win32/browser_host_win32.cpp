// The progress window on Win32: creation (browser emulation value, OLE, class,
// centred placement), the window procedure, the run's restyle and show, OLE
// teardown and the page resource.
#include <exdisp.h>

#include <cwchar>

#include "window/browser_window.h"
#include "window/host_win32/browser_site.h"
#include "window/host_win32/com_handles.h"
#include "window/host_win32/posted_calls.h"
#include "window/host_win32/ui_exceptions.h"
#include "window/host_win32/window_messages.h"
#include "window/window_geometry.h"

namespace corvane {
namespace {

constexpr char WindowClassName[] = "CORVANE_Updater";
constexpr wchar_t EmulationKey[] =
    L"Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION";
// Internet Explorer 11 document mode for this executable.
constexpr DWORD EmulationMode = 11000;
constexpr WORD ProgressPageResource = 108;

// Set while this thread holds the OLE initialisation made at creation, so the
// teardown before launch undoes exactly that one and nothing else.
bool OleHeld = false;

BrowserWindow* attachedRecord(HWND handle) {
    return reinterpret_cast<BrowserWindow*>(GetWindowLongPtrA(handle, GWLP_USERDATA));
}

void resizeBrowser(HWND handle, BrowserWindow* window) {
    if (window == nullptr || window->site == nullptr) return;
    auto webBrowser = win32::query<IWebBrowser2>(window->site->browser);
    if (!webBrowser) return;
    RECT client{};
    GetClientRect(handle, &client);
    webBrowser->put_Width(client.right);
    webBrowser->put_Height(client.bottom);
}

LRESULT handleWindowMessage(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        auto* window = static_cast<BrowserWindow*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        window->handle = handle;
        return attachBrowser(*window) == 0 ? 0 : -1;
    }
    BrowserWindow* window = attachedRecord(handle);
    switch (message) {
        case WM_SIZE:
            resizeBrowser(handle, window);
            return 1;
        case WM_CLOSE:
            // The player's close (Alt+F4): noted, then destroyed as usual.
            if (window != nullptr) window->closed = 1;
            return DefWindowProcA(handle, message, wParam, lParam);
        case WM_DESTROY:
            // A window whose creation failed never had a record; a quit message from
            // it would end the next message loop (the failure box's) at once.
            if (window == nullptr) return 1;
            detachBrowser(*window);
            PostQuitMessage(0);
            return 1;
        case WM_UI_CALL: {
            const auto call = reinterpret_cast<UiCall>(wParam);
            void* argument = reinterpret_cast<void*>(lParam);
            if (window != nullptr && takePostedCall(call, argument)) call(*window, argument);
            return 1;
        }
        default:
            return DefWindowProcA(handle, message, wParam, lParam);
    }
}

LRESULT CALLBACK browserWindowProc(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    try {
        return handleWindowMessage(handle, message, wParam, lParam);
    } catch (...) {
        holdUiException();
        return 1;
    }
}

// Writes the browser-emulation value named after the executable's file name,
// taken in UTF-16: an ANSI name would turn characters outside the code page into
// '?' and name no executable.
bool writeBrowserEmulation() {
    wchar_t path[261];
    if (GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]) == 0) return false;
    const wchar_t* separator = std::wcsrchr(path, L'\\');
    const wchar_t* fileName = separator ? separator + 1 : path;
    HKEY opened = nullptr;
    if (RegCreateKeyW(HKEY_CURRENT_USER, EmulationKey, &opened) != ERROR_SUCCESS) return false;
    win32::RegistryKey key(opened);
    const DWORD mode = EmulationMode;
    return RegSetValueExW(key.get(), fileName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), sizeof mode) ==
           ERROR_SUCCESS;
}

}  // namespace

int createBrowserWindow(BrowserWindow& window) {
    if (!writeBrowserEmulation()) return -1;
    HINSTANCE instance = GetModuleHandleA(nullptr);
    if (instance == nullptr) return -1;
    // S_FALSE (already initialised on this thread) fails too; it still counted
    // one initialisation, which is given back so the caller's stays as it was.
    const HRESULT ole = OleInitialize(nullptr);
    if (ole != S_OK) {
        if (SUCCEEDED(ole)) OleUninitialize();
        return -1;
    }
    OleHeld = true;

    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = browserWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = WindowClassName;
    RegisterClassExA(&windowClass);

    RECT frame{0, 0, window.width, window.height};
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    RECT desktop{};
    GetClientRect(GetDesktopWindow(), &desktop);
    const WindowPlacement placement = centredPlacement({frame.left, frame.top, frame.right, frame.bottom},
                                                       {desktop.left, desktop.top, desktop.right, desktop.bottom});

    HWND handle =
        CreateWindowExA(0, WindowClassName, window.title, frameStyle(window.resizable), placement.left, placement.top,
                        placement.width, placement.height, nullptr, nullptr, instance, &window);
    window.handle = handle;
    if (handle == nullptr) {
        OleUninitialize();
        OleHeld = false;
        return -1;
    }
    SetWindowLongPtrA(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&window));
    navigateBrowser(window);
    SetWindowTextA(handle, window.title);
    ShowWindow(handle, SW_SHOWDEFAULT);
    UpdateWindow(handle);
    SetFocus(handle);
    return 0;
}

void restyleAndHideWindow(BrowserWindow& window) {
    HWND handle = static_cast<HWND>(window.handle);
    SetWindowLongA(handle, GWL_STYLE, static_cast<LONG>(BorderlessPopupStyle));
    SetWindowPos(handle, nullptr, 0, 0, window.width, window.height, RestyleFlags);
    ShowWindow(handle, SW_HIDE);
}

void showBrowserWindow(BrowserWindow& window) { ShowWindow(static_cast<HWND>(window.handle), SW_SHOW); }

void shutdownBrowserHost() {
    if (!OleHeld) return;
    OleUninitialize();
    OleHeld = false;
}

bool showFailureDialog(const char* text) {
    MessageBoxA(nullptr, text, "Fail", MB_ICONWARNING);
    return true;
}

const char* loadProgressPage() {
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(ProgressPageResource), MAKEINTRESOURCEA(10));
    if (resource == nullptr) return nullptr;
    HGLOBAL loaded = LoadResource(nullptr, resource);
    if (loaded == nullptr) return nullptr;
    return static_cast<const char*>(LockResource(loaded));
}

}  // namespace corvane

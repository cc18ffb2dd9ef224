// The progress window host's operations. Two hosts implement them: the MSHTML
// host (host_win32/) and the WebKitGTK host (host_gtk/); host_none/ is the host of
// a build without a window. The update run reaches the window only through this
// header. Results are small signed integers (0 success, -1 failure). No
// operation throws of its own; an exception raised by a posted call or by the
// invoke handler is carried out of the system's frames and thrown again by the
// pumpMessage or evaluateScript that ran it, on the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

struct BrowserWindow;
struct BrowserSite;  // the host's own block; opaque to the core

// Receives the page's window.external.invoke(text); text is UTF-8, owned by the
// bridge and valid only during the call. Runs on the UI thread.
using InvokeHandler = void (*)(BrowserWindow& window, const char* text);
// A call posted onto the UI thread with postToUi.
using UiCall = void (*)(BrowserWindow& window, void* argument);

// One record per process, owned by the run, outliving the window. The run fills
// the first seven fields; the host fills handle, site and closed.
struct BrowserWindow {
    const char* startUrl = nullptr;  // UTF-8, not owned; null or empty: default page
    const char* title = nullptr;     // not owned
    std::int32_t width = 0;          // requested client size in pixels
    std::int32_t height = 0;
    std::int32_t resizable = 0;
    InvokeHandler invokeHandler = nullptr;
    void* owner = nullptr;        // the run's, for its handlers and posted calls; never read by a host
    void* handle = nullptr;       // HWND or GtkWidget*; written once at creation
    BrowserSite* site = nullptr;  // owned by the host
    // Set (UI thread) when the player asked the window to close (Alt+F4, the
    // window manager's close), never cleared: a close that comes while the
    // window is still being made is a close all the same.
    std::int32_t closed = 0;
};

// Creates the window on the calling thread, which becomes the UI thread.
// 0: the window exists, the view is embedded and the first navigation started;
// -1: otherwise (no display, no web view, ...): the run goes on without a window.
int createBrowserWindow(BrowserWindow& window);

// Restyles the window to a borderless popup of width x height (from the record),
// keeping its position, and hides it until there is something to show.
void restyleAndHideWindow(BrowserWindow& window);

// Shows the window, once downloads have started.
void showBrowserWindow(BrowserWindow& window);

// Evaluates "(function(){" + script + ";})();" in the page. 0 when it ran without
// a reported failure, -1 otherwise. UI thread only.
int evaluateScript(BrowserWindow& window, const char* script);

// Posts call(window, argument) onto the UI thread; any thread. Calls run in
// posting order, one per pumpMessage. Does nothing without a window.
void postToUi(BrowserWindow& window, UiCall call, void* argument);

// One blocking step of the UI loop: waits for one message (event) and handles
// it. -1 when that message is the quit message, 0 otherwise. UI thread only.
int pumpMessage(BrowserWindow& window);

// Posts the quit message (the page's "exit"); the next pumpMessage returns -1.
void postQuitMessage(BrowserWindow& window);

// Ends the host's use of the platform's UI library before launch: on Windows
// the window (with the control, its site and the external object) is destroyed,
// then OLE is uninitialised; nothing on Linux.
void shutdownBrowserHost();

// Shows a modal warning dialog titled "Fail" with the text when the host can
// (MessageBoxA(no owner, text, "Fail", MB_ICONWARNING) on Windows, a GTK warning
// dialog on Linux) and returns once the user dismissed it; false when it cannot
// (no display, no UI library). Never throws.
bool showFailureDialog(const char* text);

// The most of a failure's text the notice shows: a few lines of a box, and a
// hundred kilobytes of a hostile path never reach the terminal.
inline constexpr std::size_t FailureTextMaxBytes = 1000;

// Shows a run failure to the user: the host's dialog, or, when there is none,
// the line "Fail: <text>" on standard error (window/failure_notice.cpp, the same
// for every host). The text is shown as text: escaped as escapeOutsideText
// does (files/outside_text.h), controls and all, and cut at
// FailureTextMaxBytes, never inside a UTF-8 sequence. Never throws.
void showFailure(const char* text);

// The progress page script (resource 108): NUL-terminated text, or null when it
// cannot be found.
const char* loadProgressPage();

}  // namespace corvane

// Shared pieces of the window host tests: a record like the run's, what the
// page handed to the invoke handler, and checks of the thread's message queue,
// OLE state and windows.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "window/browser_window.h"

namespace corvane::test {

inline constexpr char HostWindowClass[] = "CORVANE_Updater";
inline constexpr char RunStartUrl[] = "data:text/html,<!doctype html><html><body></body></html>";

// Texts the invoke handler received, in order.
std::vector<std::string>& handedToHandler();

// A record filled as the run fills it, with a handler that records its texts.
BrowserWindow runRecord(const char* startUrl = RunStartUrl);

// Takes a quit message from the thread's queue: true when there was one.
bool takeQuitMessage();
// Removes the messages waiting for this thread, without dispatching: true when
// a quit message was among them.
bool discardMessages();
// The top-level window of the host's class, or null.
HWND hostClassWindow();
// True when this thread holds no OLE initialisation: a new one answers S_OK
// (the new one is undone again).
bool oleReleased();
// True when the COM initialisation made by main still stands.
bool comStillInitialised();

// Destroys what a test left: the window, queued messages, the OLE
// initialisation the host holds, the stand-in control's registration.
void tearDownHost(BrowserWindow& window);

}  // namespace corvane::test

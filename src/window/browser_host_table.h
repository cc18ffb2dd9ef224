// The window host's operations as a table of functions: how a program reaches
// a host built as a module of its own (the GTK host on Linux), so that the
// window toolkit is loaded only when a window is made.
#pragma once

#include <cstdint>

#include "window/browser_window.h"

namespace corvane {

struct BrowserHostTable {
    std::uint32_t version;
    int (*createBrowserWindow)(BrowserWindow&);
    void (*restyleAndHideWindow)(BrowserWindow&);
    void (*showBrowserWindow)(BrowserWindow&);
    int (*evaluateScript)(BrowserWindow&, const char*);
    void (*postToUi)(BrowserWindow&, UiCall, void*);
    int (*pumpMessage)(BrowserWindow&);
    void (*postQuitMessage)(BrowserWindow&);
    void (*shutdownBrowserHost)();
    bool (*showFailureDialog)(const char*);
};

// Raised whenever the table or the record it works on changes shape; a module
// of another version is not used.
inline constexpr std::uint32_t BrowserHostTableVersion = 1;

// The one symbol a host module exports: its table when it speaks the given
// version, else null.
inline constexpr char BrowserHostEntryName[] = "corvaneBrowserHost";
using BrowserHostEntry = const BrowserHostTable* (*)(std::uint32_t version);

}  // namespace corvane

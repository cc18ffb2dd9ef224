// The window host of the Linux program: the GTK host lives in a module beside
// the program and is loaded the first time a window or a failure dialog is
// made. A run that makes neither never loads GTK or WebKitGTK (about 185
// libraries and 40 MB). Without the module, or with one of another version,
// the program runs headless: creation fails and failures go to standard error.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "window/browser_host_table.h"
#include "window/browser_window.h"

namespace corvane {
namespace {

std::atomic<const BrowserHostTable*> LoadedHost{nullptr};
bool LoadTried = false;  // the UI thread's alone

// The folder the running program was started from, never the current
// directory or the library search path.
std::string programFolder() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    const std::string program(path, static_cast<std::size_t>(length));
    const std::size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
}

bool hasDisplay() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// Loads the module once; null when it is missing or unusable, or when there is
// no display to show anything on (GTK would load only to give up). UI thread
// only.
const BrowserHostTable* loadHost() {
    if (LoadTried) return LoadedHost.load();
    LoadTried = true;
    if (!hasDisplay()) return nullptr;
    const std::string folder = programFolder();
    if (folder.empty()) return nullptr;
    void* module = dlopen((folder + UPDATER_WINDOW_MODULE_FILE_NAME).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return nullptr;
    const auto entry = reinterpret_cast<BrowserHostEntry>(dlsym(module, BrowserHostEntryName));
    const BrowserHostTable* table = entry != nullptr ? entry(BrowserHostTableVersion) : nullptr;
    // The module stays loaded for the rest of the process either way: GTK
    // cannot be unloaded once it has started.
    LoadedHost.store(table);
    return table;
}

const BrowserHostTable* loadedHost() { return LoadedHost.load(); }

}  // namespace

int createBrowserWindow(BrowserWindow& window) {
    const BrowserHostTable* host = loadHost();
    return host != nullptr ? host->createBrowserWindow(window) : -1;
}

void restyleAndHideWindow(BrowserWindow& window) {
    if (const BrowserHostTable* host = loadedHost()) host->restyleAndHideWindow(window);
}

void showBrowserWindow(BrowserWindow& window) {
    if (const BrowserHostTable* host = loadedHost()) host->showBrowserWindow(window);
}

int evaluateScript(BrowserWindow& window, const char* script) {
    const BrowserHostTable* host = loadedHost();
    return host != nullptr ? host->evaluateScript(window, script) : -1;
}

void postToUi(BrowserWindow& window, UiCall call, void* argument) {
    if (const BrowserHostTable* host = loadedHost()) host->postToUi(window, call, argument);
}

int pumpMessage(BrowserWindow& window) {
    const BrowserHostTable* host = loadedHost();
    return host != nullptr ? host->pumpMessage(window) : -1;
}

void postQuitMessage(BrowserWindow& window) {
    if (const BrowserHostTable* host = loadedHost()) host->postQuitMessage(window);
}

void shutdownBrowserHost() {
    if (const BrowserHostTable* host = loadedHost()) host->shutdownBrowserHost();
}

bool showFailureDialog(const char* text) {
    const BrowserHostTable* host = loadHost();
    return host != nullptr && host->showFailureDialog(text);
}

}  // namespace corvane

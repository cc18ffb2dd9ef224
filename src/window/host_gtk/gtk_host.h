// What the files of the WebKitGTK host share: ownership helpers for GLib
// objects, the site block behind BrowserWindow::site, GTK start-up, bounded
// waits on the main context, and the UI thread's own queue of posted calls and
// quits.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "window/browser_window.h"

namespace corvane::gtkhost {

struct GObjectRelease {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// One owned reference to a GObject.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectRelease>;

struct GFreeRelease {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeRelease>;

struct GErrorRelease {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorRelease>;

// The script message channel behind window.external.invoke.
inline constexpr char InvokeChannel[] = "corvaneExternal";

}  // namespace corvane::gtkhost

namespace corvane {

// The host's block behind BrowserWindow::site: allocated by createBrowserWindow,
// freed when the window is destroyed (which also clears the record's site and
// handle). The GtkWindow belongs to GTK's list of toplevels; the web view is its
// child and goes with it.
struct BrowserSite {
    BrowserWindow* record = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    gtkhost::GObjectPtr<WebKitUserContentManager> contentManager;
    gulong invokeSignal = 0;
    bool firstLoadFinished = false;
    // Top-left corner of the frame, kept across the restyle and hide.
    gint left = 0;
    gint top = 0;

    ~BrowserSite();
};

}  // namespace corvane

namespace corvane::gtkhost {

// True when DISPLAY or WAYLAND_DISPLAY is set and GTK initialises on the calling
// thread; false otherwise. Never throws.
bool startGtk();

// Iterates the default main context until done() is true or the bound has
// passed. True when done() became true. The calls made meanwhile are whatever
// GTK and WebKit have pending; the host's own queue is never drained here.
bool iterateUntil(const std::function<bool()>& done, guint boundMs);

// Connects window.external.invoke of every page in the view to the record's
// InvokeHandler. False when the channel cannot be registered.
bool attachScriptBridge(BrowserSite& site);
// Disconnects it again; safe to call when it was never attached.
void detachScriptBridge(BrowserSite& site);

// How many invoke calls reached a handler so far (for pumpMessage's step).
std::uint64_t invokeDispatchCount();

// The UI thread's queue. Posted calls run in posting order; a quit is reported
// once the calls posted before it have run, like the quit message of a message
// queue. Every operation is thread-safe.
struct UiItem {
    UiCall call = nullptr;  // null: a quit
    void* argument = nullptr;
    BrowserWindow* record = nullptr;
};
// A window exists: posts are taken from now on.
void openUiQueue(BrowserWindow& record);
// The window is gone: pending and later posted calls are dropped, and one quit
// is counted (the window's destruction posts the quit).
void closeUiQueue();
// False (and nothing queued) while no window exists.
bool postUiCall(UiCall call, void* argument);
void postUiQuit();
// The next item, oldest call first, a quit once no call is pending; nothing
// when the queue is empty.
std::optional<UiItem> takeUiItem();
// True while a window exists (between openUiQueue and closeUiQueue).
bool uiQueueOpen();

}  // namespace corvane::gtkhost

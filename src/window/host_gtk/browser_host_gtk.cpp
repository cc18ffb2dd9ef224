// The progress window on Linux: a GTK 3 toplevel whose whole client area is a
// WebKitGTK web view. Creation, restyle, show, first navigation and teardown.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "window/data_url.h"
#include "window/host_gtk/gtk_host.h"

namespace corvane {

BrowserSite::~BrowserSite() { gtkhost::detachScriptBridge(*this); }

namespace {

// How long creation waits for the first document, so that a script evaluated
// right after creation finds its body.
constexpr guint FirstLoadBoundMs = 10000;

gboolean suppressContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<BrowserSite*>(data)->firstLoadFinished = true;
}

// The window's work runs below the downloads' priority. Linux keeps a nice
// value per thread, and the web view's processes, started from this thread,
// take its value: on a machine with few cores, making the window (the better
// part of a second of processor time for WebKit) then never holds the
// transfers and their digests back, and still takes every cycle they leave.
// A few steps only: the window stays prompt to a close. Best effort.
void lowerUiPriority() {
    constexpr int Steps = 5;
    static bool lowered = false;  // once per process, however many windows it makes
    if (lowered) return;
    lowered = true;
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0) return;
    setpriority(PRIO_PROCESS, thread, current + Steps > 19 ? 19 : current + Steps);
}

// The player asked to close the window (Alt+F4, the window manager's close):
// noted in the record, then GTK's own handling destroys the window.
gboolean onDeleteRequested(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<BrowserSite*>(data)->record->closed = 1;
    return FALSE;
}

// The window is going away (closed by the user, Alt+F4): the site goes with it,
// posted calls that did not run yet never will, and the quit is posted.
void onWindowDestroyed(GtkWidget*, gpointer data) {
    std::unique_ptr<BrowserSite> site(static_cast<BrowserSite*>(data));
    g_signal_handlers_disconnect_by_data(site->view, site.get());
    site->record->site = nullptr;
    site->record->handle = nullptr;
    gtkhost::closeUiQueue();
}

// Top-left corner that centres a width x height window on the primary monitor
// (the first one when none is marked primary).
void centredPosition(std::int32_t width, std::int32_t height, gint& left, gint& top) {
    left = 0;
    top = 0;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    left = area.x + area.width / 2 - width / 2;
    top = area.y + area.height / 2 - height / 2;
}

// A data URL's document is written into a blank page; any other URL is loaded.
void navigate(BrowserSite& site, const char* startUrl) {
    const char* url = effectiveStartUrl(startUrl);
    if (isDataUrl(url)) {
        const std::string document = decodeDataUrlText(url + sizeof DataUrlPrefix - 1);
        webkit_web_view_load_html(site.view, document.c_str(), "about:blank");
    } else {
        webkit_web_view_load_uri(site.view, url);
    }
}

// Fixes the client area at width x height: a size request for a fixed window
// (GTK gives it exactly its request), a default size for a resizable one.
void applyClientSize(BrowserSite& site, std::int32_t width, std::int32_t height, bool resizable) {
    GtkWindow* window = GTK_WINDOW(site.window);
    if (resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(site.view), -1, -1);
        gtk_window_set_default_size(window, width, height);
        gtk_window_resize(window, width, height);
    } else {
        gtk_widget_set_size_request(GTK_WIDGET(site.view), width, height);
        gtk_window_resize(window, width, height);
    }
}

}  // namespace

int createBrowserWindow(BrowserWindow& record) {
    if (record.site != nullptr || !gtkhost::startGtk()) return -1;
    lowerUiPriority();
    auto site = std::make_unique<BrowserSite>();
    site->record = &record;
    site->contentManager.reset(webkit_user_content_manager_new());
    if (!site->contentManager || !gtkhost::attachScriptBridge(*site)) return -1;

    GtkWidget* view = webkit_web_view_new_with_user_content_manager(site->contentManager.get());
    if (view == nullptr) return -1;
    site->view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "context-menu", G_CALLBACK(suppressContextMenu), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), site.get());

    site->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(site->window);
    gtk_window_set_title(window, record.title != nullptr ? record.title : "");
    gtk_window_set_resizable(window, record.resizable != 0 ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(window), view);
    applyClientSize(*site, record.width, record.height, record.resizable != 0);
    centredPosition(record.width, record.height, site->left, site->top);
    gtk_window_move(window, site->left, site->top);

    record.handle = site->window;
    record.site = site.get();
    g_signal_connect(site->window, "delete-event", G_CALLBACK(onDeleteRequested), site.get());
    g_signal_connect(site->window, "destroy", G_CALLBACK(onWindowDestroyed), site.get());
    BrowserSite* created = site.release();  // from here on the window owns it
    gtkhost::openUiQueue(record);

    navigate(*created, record.startUrl);
    gtk_widget_show_all(created->window);
    gtkhost::iterateUntil([&] { return record.site != created || created->firstLoadFinished; }, FirstLoadBoundMs);
    return record.site == created ? 0 : -1;
}

void restyleAndHideWindow(BrowserWindow& record) {
    BrowserSite* site = record.site;
    if (site == nullptr) return;
    GtkWindow* window = GTK_WINDOW(site->window);
    gtk_window_get_position(window, &site->left, &site->top);
    gtk_widget_hide(site->window);
    gtk_window_set_decorated(window, FALSE);
    applyClientSize(*site, record.width, record.height, record.resizable != 0);
    gtk_window_move(window, site->left, site->top);
    // Nothing iterates the main context until the window is shown again: send
    // the requests now, or the window would stay on screen until then.
    gdk_display_flush(gtk_widget_get_display(site->window));
}

void showBrowserWindow(BrowserWindow& record) {
    BrowserSite* site = record.site;
    if (site == nullptr) return;
    gtk_window_move(GTK_WINDOW(site->window), site->left, site->top);
    gtk_widget_show(site->window);
    gdk_display_flush(gtk_widget_get_display(site->window));
}

void shutdownBrowserHost() {}

}  // namespace corvane

// GTK start-up and bounded waits on the UI thread's main context.
#include <cstdlib>

#include "window/host_gtk/gtk_host.h"

namespace corvane::gtkhost {

bool startGtk() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool hasDisplay = (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
    // gtk_init_check returns at once once it has succeeded on this thread.
    return hasDisplay && gtk_init_check(nullptr, nullptr) == TRUE;
}

namespace {
gboolean markExpired(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

struct SourceRelease {
    void operator()(GSource* source) const {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
}  // namespace

bool iterateUntil(const std::function<bool()>& done, guint boundMs) {
    if (done()) return true;
    bool expired = false;
    // The timer only wakes the blocking iteration once the bound has passed.
    std::unique_ptr<GSource, SourceRelease> timer(g_timeout_source_new(boundMs));
    g_source_set_callback(timer.get(), markExpired, &expired, nullptr);
    g_source_attach(timer.get(), nullptr);
    while (!done()) {
        if (expired) return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

}  // namespace corvane::gtkhost

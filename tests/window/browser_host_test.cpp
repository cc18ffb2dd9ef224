// The window itself: creation, start URLs, restyle and show, the failure dialog.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "window/data_url.h"
#include "window_harness.h"

// Xlib's macros (None, Bool) would clash with GoogleTest's names: last.
#include <gdk/gdkx.h>

namespace corvane::test {
namespace {

// A variable that is set but empty counts as no display.
bool hasDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// Sets or removes an environment variable for one scope.
class ScopedVariable {
public:
    // Only the pointer to the name is kept, so the name has to outlive the object; the tests pass
    // literals. The old value is copied, because setenv may invalidate what getenv returned. A
    // null value removes the variable.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable() {
        // An empty optional means the variable did not exist before, which is not the same as an
        // empty value, so it is removed again.
        if (previous_) {
            setenv(name_, previous_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

struct Geometry {
    int left, top, width, height;
};
// The extents include the title bar and borders a window manager adds. Without one they are those
// of the window itself.
Geometry frameGeometry(BrowserWindow& window) {
    GdkWindow* surface = gtk_widget_get_window(static_cast<GtkWidget*>(window.handle));
    GdkRectangle frame{};
    gdk_window_get_frame_extents(surface, &frame);
    return {frame.x, frame.y, frame.width, frame.height};
}
GdkRectangle primaryMonitorArea() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // A display need not name a primary monitor; the first one is used then.
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    return area;
}

TEST(BrowserHostTest, NoDisplayMeansNoWindowAndNoDialog) {
    // Both variables have to go, since GTK can open either kind of display.
    ScopedVariable x11("DISPLAY", nullptr);
    ScopedVariable wayland("WAYLAND_DISPLAY", nullptr);
    BrowserWindow window = runRecord();
    EXPECT_EQ(-1, createBrowserWindow(window));
    EXPECT_EQ(nullptr, window.handle);
    EXPECT_EQ(nullptr, window.site);
    EXPECT_FALSE(showFailureDialog("no display"));
}

TEST(BrowserHostTest, AnUnreachableDisplayMeansNoWindow) {
    // An open default display would be used again and ":999" never tried, so this test only means
    // something in a process where no earlier test has opened one.
    if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "GTK already opened a display in this process";
    ScopedVariable x11("DISPLAY", ":999");
    BrowserWindow window = runRecord();
    EXPECT_EQ(-1, createBrowserWindow(window));
    EXPECT_EQ(nullptr, window.site);
}

using WindowShapeTest = WindowTest;

TEST_F(WindowShapeTest, CreatedTitledFixedAndCentredThenRestyledHiddenAndShown) {
    GtkWindow* gtkWindow = GTK_WINDOW(window_.handle);
    EXPECT_STREQ("Corvane Updater", gtk_window_get_title(gtkWindow));
    EXPECT_FALSE(gtk_window_get_resizable(gtkWindow));
    EXPECT_TRUE(gtk_window_get_decorated(gtkWindow));
    EXPECT_TRUE(gtk_widget_get_visible(static_cast<GtkWidget*>(window_.handle)));  // shown once at creation

    restyleAndHideWindow(window_);
    EXPECT_FALSE(gtk_widget_get_visible(static_cast<GtkWidget*>(window_.handle)));
    EXPECT_FALSE(gtk_window_get_decorated(gtkWindow));

    showBrowserWindow(window_);
    // Mapping and placing the window go through the X server, so its events have to be handled
    // before the geometry is read.
    runMainContextFor(300);
    EXPECT_TRUE(gtk_widget_get_visible(static_cast<GtkWidget*>(window_.handle)));
    const Geometry frame = frameGeometry(window_);
    const GdkRectangle screen = primaryMonitorArea();
    EXPECT_EQ(600, frame.width);
    EXPECT_EQ(400, frame.height);
    // Half the fixed 600x400 size is taken off the monitor's centre. On a 1280x800 monitor at 0,0
    // that gives left 640 - 300 = 340 and top 400 - 200 = 200.
    EXPECT_EQ(screen.x + screen.width / 2 - 300, frame.left);
    EXPECT_EQ(screen.y + screen.height / 2 - 200, frame.top);
    // The page fills the window.
    EXPECT_EQ("600x400", pageValue(window_, "window.innerWidth + 'x' + window.innerHeight"));
    // Scripts must still run in the page after the window has been hidden and shown again.
    EXPECT_EQ(0, evaluateScript(window_, "document.body.innerHTML = '<p>still scriptable</p>';"));
}

TEST_F(WindowShapeTest, ContextMenuIsNeverShown) {
    // WebKit asks its "context-menu" signal before it shows a menu; the host
    // claims every request.
    WebKitContextMenu* menu = webkit_context_menu_new();
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    gboolean handled = FALSE;
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window_.handle));
    // The signal exists only on a web view, so the child's type is established before the signal
    // is emitted by name.
    ASSERT_TRUE(WEBKIT_IS_WEB_VIEW(view));
    // The handler's return value lands in the last argument. TRUE tells WebKit that the request
    // has been dealt with, so it shows no menu of its own.
    g_signal_emit_by_name(view, "context-menu", menu, event, nullptr, &handled);
    EXPECT_TRUE(handled);
    gdk_event_free(event);
    g_object_unref(menu);
}

class ResizableWindowTest : public WindowTest {
    void prepare(BrowserWindow& window) override { window.resizable = 1; }
};

// GTK sizes a fixed window by its content's request and a resizable one by its default size, so
// 600x400 is checked here as well as for the fixed window.
TEST_F(ResizableWindowTest, AResizableWindowCanBeResized) {
    EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(window_.handle)));
    runMainContextFor(200);
    EXPECT_EQ("600x400", pageValue(window_, "window.innerWidth + 'x' + window.innerHeight"));
}

// One window per start URL; the title element holds the decoded text.
std::string titleOfDataUrl(const std::string& encodedTitle) {
    // The title element is left unclosed on purpose: the encoded text then ends the URL, which the
    // cases with a cut-off "%" need, and the HTML parser closes the element at the end of the
    // input.
    const std::string url = std::string(DataUrlPrefix) + "<!doctype html><title>" + encodedTitle;
    BrowserWindow window = runRecord(url.c_str());
    // A text no case expects, so a window that could not be created shows up as a readable
    // mismatch.
    if (createBrowserWindow(window) != 0) return "<no window>";
    const std::string title = pageValue(window, "document.title");
    destroyWindow(window);
    return title;
}

TEST(DataUrlWindowTest, TheDecodedTextIsTheDocument) {
    if (!hasDisplay()) GTEST_SKIP() << "no X display";
    struct Case {
        const char* encoded;
        const char* expected;
    };
    // A decoded "<" is harmless inside a title, whose content is parsed as text and not as tags.
    const Case cases[] = {
        {"%41", "A"},
        {"%3c", "<"},
        {"%3C", "<"},
        {"a%zzb", "a%b"},              // not hexadecimal: "%", the two bytes dropped
        {"a%%41", "a%1"},              // "%%4" reads nothing: "%", then "1"
        {"1+1%3D2", "1+1=2"},          // "+" stays
        {"caf%C3%A9", "caf\xC3\xA9"},  // bytes, read as UTF-8
    };
    // A window costs a web process: the cases share one document, joined by "|".
    std::string encoded;
    std::string expected;
    // The separator goes between cases only, so the strings begin "%41|%3c" and "A|<". A case
    // ending in "%" cannot be joined here, because the decoder would take the "|" after it as one
    // of its two bytes; those cases get windows of their own below.
    for (const Case& c : cases) {
        encoded += std::string(encoded.empty() ? "" : "|") + c.encoded;
        expected += std::string(expected.empty() ? "" : "|") + c.expected;
    }
    EXPECT_EQ(expected, titleOfDataUrl(encoded));
    // At the very end, fewer than two bytes after "%": copied.
    EXPECT_EQ("end%4", titleOfDataUrl("end%4"));
    EXPECT_EQ("end%", titleOfDataUrl("end%"));
}

TEST(DataUrlWindowTest, NullOrEmptyStartUrlShowsTheDefaultDocument) {
    if (!hasDisplay()) GTEST_SKIP() << "no X display";
    // The cast gives both list elements the same type, without which the list's type could not be
    // deduced.
    for (const char* url : {static_cast<const char*>(nullptr), ""}) {
        BrowserWindow window = runRecord(url);
        ASSERT_EQ(0, createBrowserWindow(window));
        EXPECT_EQ("about:blank", pageValue(window, "location.href"));
        EXPECT_EQ("UTF-8", pageValue(window, "document.characterSet"));
        // These two elements come from the host's default document; a plain about:blank has an
        // empty body. "CSS1Compat" below means standards mode, which a page without a doctype
        // would not get.
        EXPECT_EQ("DIV,SCRIPT", pageValue(window, "Array.from(document.body.children).map(e => e.tagName).join()"));
        EXPECT_EQ("CSS1Compat", pageValue(window, "document.compatMode"));
        destroyWindow(window);
    }
}

TEST(DataUrlWindowTest, AnyOtherUrlIsLoadedAsItIs) {
    if (!hasDisplay()) GTEST_SKIP() << "no X display";
    TempDir folder;
    // The title holds "%41" so that decoding by mistake would show: it must not turn into "A".
    writeFile(folder / "page.html", "<!doctype html><title>from a file %41</title>");
    const std::string fileUrl = "file://" + (folder / "page.html").string();
    BrowserWindow window = runRecord(fileUrl.c_str());
    ASSERT_EQ(0, createBrowserWindow(window));
    EXPECT_EQ(fileUrl, pageValue(window, "location.href"));
    EXPECT_EQ("from a file %41", pageValue(window, "document.title"));
    destroyWindow(window);

    // One byte off the prefix (letter case): not decoded by the host, navigated
    // to as it is, so the engine's own data URL rules apply.
    BrowserWindow other = runRecord("data:text/HTML,<title>%41b</title>");
    ASSERT_EQ(0, createBrowserWindow(other));
    EXPECT_EQ("data:text/HTML,<title>%41b</title>", pageValue(other, "location.href"));
    destroyWindow(other);
}

// Under a real window manager (openbox, see with_xvfb.sh): the frame at
// creation, the borderless window after the restyle, and Alt+F4.
class WindowManagerTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before going on without a usable window.
        if (IsSkipped() || HasFatalFailure()) return;
        GdkScreen* screen = gdk_screen_get_default();
        // Asks whether the window manager announces this hint, which xdotool's windowactivate also
        // relies on in the Alt+F4 test.
        if (!GDK_IS_X11_SCREEN(screen) ||
            !gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"))) {
            GTEST_SKIP() << "no window manager on the display (WINDOW_MANAGER=openbox)";
        }
    }
    // Iterates until the window's frame has the given size, for a few seconds.
    Geometry frameOfSize(bool framed) {
        Geometry frame{};
        for (int i = 0; i < 100; ++i) {
            runMainContextFor(50);
            frame = frameGeometry(window_);
            // Anything beyond 600x400 in either direction counts as a frame: 600x420 is framed,
            // 600x400 is not.
            const bool hasFrame = frame.width > 600 || frame.height > 400;
            // The lower bounds keep the loop waiting while the window is still smaller than its
            // full size. If the time runs out, the last frame seen is returned and the caller's
            // expectations report it.
            if (hasFrame == framed && frame.width >= 600 && frame.height >= 400) break;
        }
        return frame;
    }
};

TEST_F(WindowManagerTest, FramedAtCreationThenBorderlessAtTheSameCorner) {
    const Geometry framed = frameOfSize(true);
    EXPECT_GT(framed.height, 400) << "a title bar at creation";
    restyleAndHideWindow(window_);
    showBrowserWindow(window_);
    const Geometry borderless = frameOfSize(false);
    EXPECT_EQ(600, borderless.width);
    EXPECT_EQ(400, borderless.height);
    // The outer corner is what stays put, so the page itself moves up by the height of the title
    // bar that went away.
    EXPECT_EQ(framed.left, borderless.left);
    EXPECT_EQ(framed.top, borderless.top);
    EXPECT_EQ("600x400", pageValue(window_, "window.innerWidth + 'x' + window.innerHeight"));
}

TEST_F(WindowManagerTest, AltF4ClosesTheWindowAndPostsTheQuit) {
    restyleAndHideWindow(window_);
    showBrowserWindow(window_);
    // Called only to wait until the borderless window is up; the geometry is not needed.
    frameOfSize(false);
    // Has to come before the threads start: the skip returns from the test, and destroying a
    // thread that has not been joined ends the process.
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is missing";
    // Read here because GDK calls belong on the main thread; the presser gets only the finished
    // command line.
    const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(static_cast<GtkWidget*>(window_.handle)));
    const std::string keys =
        "timeout 10 xdotool windowactivate --sync " + std::to_string(xid) + " key --clearmodifiers alt+F4";
    // The key press goes through the X server and the window manager while the
    // pump waits; a quit from a watchdog ends a wait that nothing else ends.
    std::thread presser([&keys] { EXPECT_EQ(0, std::system(keys.c_str())); });
    std::thread watchdog([this] {
        // Waits up to 150 x 0.1 s = 15 s, longer than the 10 s xdotool is given, and stops early
        // once the site is gone. The quit is posted in both cases.
        for (int i = 0; i < 150 && window_.site != nullptr; ++i) g_usleep(100000);
        postQuitMessage(window_);
    });
    // The watchdog's quit ends the pump too, so this value alone does not prove that Alt+F4
    // worked; the check of the site after the joins does.
    EXPECT_EQ(-1, pumpMessage(window_));
    presser.join();
    watchdog.join();
    EXPECT_EQ(nullptr, window_.site) << "the window was not closed";
}

// Answers the first "Fail" dialog it finds with OK and notes what it showed.
struct SeenDialog {
    bool found = false;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    std::string text;
    bool modal = false;
};
// Runs from a timer inside the dialog's own main loop. It may fire before the dialog is visible,
// and then asks to be called again.
gboolean answerFailDialog(gpointer data) {
    auto* seen = static_cast<SeenDialog*>(data);
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (!GTK_IS_MESSAGE_DIALOG(window) || g_strcmp0(gtk_window_get_title(window), "Fail") != 0) continue;
        if (!gtk_widget_get_visible(GTK_WIDGET(window))) continue;
        seen->found = true;
        gchar* text = nullptr;
        // The text is returned as a new copy, which has to be freed; the final nullptr ends the
        // property list.
        g_object_get(window, "message-type", &seen->type, "text", &text, nullptr);
        seen->text = text != nullptr ? text : "";
        g_free(text);
        seen->modal = gtk_window_get_modal(window);
        // Sent last, after everything has been noted, because the response lets the waiting dialog
        // finish.
        gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
    }
    // Frees only the list; the windows in it belong to GTK.
    g_list_free(toplevels);
    return seen->found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST(FailureDialogTest, AModalWarningTitledFailShowsTheTextAsItIs) {
    if (!hasDisplay()) GTEST_SKIP() << "no X display";
    SeenDialog seen;
    // Has to be set up first, since showFailureDialog does not return until the dialog is
    // answered.
    const guint answer = g_timeout_add(20, answerFailDialog, &seen);
    EXPECT_TRUE(showFailureDialog("remove: <b>Permission</b> denied & more"));
    // A timer that found the dialog has already removed itself, and removing it twice makes GLib
    // complain. One still pending must go, because it points at a local variable.
    if (!seen.found) g_source_remove(answer);
    EXPECT_TRUE(seen.found);
    EXPECT_EQ(GTK_MESSAGE_WARNING, seen.type);
    // The tags and the bare "&" must come through unchanged, which they would not if the text were
    // read as markup.
    EXPECT_EQ("remove: <b>Permission</b> denied & more", seen.text);
    EXPECT_TRUE(seen.modal);
}

}  // namespace
}  // namespace corvane::test

// The progress page in the real window: injection, refreshes moving the bar, the
// page's commands, and a screenshot of the shown window.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "run/download/download_state.h"
#include "run/progress/progress_report.h"
#include "window_harness.h"

namespace corvane::test {
namespace {

// The run's counters, as the run would own them.
DownloadState RunCounters;
ProgressSource RunProgress{RunCounters};

// What the page statement does when no page is linked in: the bar alone.
constexpr char StandInPage[] =
    "document.body.innerHTML = \"<div class=\\\"progress\\\"> <div id=\\\"pr_bar\\\" "
    "class=\\\"progress__bar\\\" style=\\\"width: 0%\\\"></div></div>\";";

const char* progressPage() {
    const char* page = loadProgressPage();
    return page != nullptr ? page : StandInPage;
}

class ProgressPageTest : public WindowTest {
protected:
    void prepare(BrowserWindow& window) override {
        window.invokeHandler = recordAndRunPageCommand;
        window.owner = &RunProgress;
    }
    void SetUp() override {
        WindowTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(0, evaluateScript(window_, progressPage()));
        invokedTexts().clear();
    }
    void setCounters(int finished, int total) {
        RunCounters.DownloadTotal = total;
        RunCounters.FinishedCount = finished;
    }
    std::string barWidth() { return pageValue(window_, "document.getElementById('pr_bar').style.width"); }
};

TEST_F(ProgressPageTest, TheRealPageIsLinkedIn) {
    ASSERT_NE(nullptr, loadProgressPage());
    EXPECT_EQ("1", pageValue(window_, "document.querySelectorAll('.container .content .progress #pr_bar').length"));
    EXPECT_EQ("0%", barWidth());
}

TEST_F(ProgressPageTest, RefreshesSetTheBarFromTheCounters) {
    struct Case {
        int finished, total;
        const char* width;
    };
    const Case cases[] = {
        {0, 3, "0%"}, {1, 3, "33.3333%"}, {5, 8, "62.5%"}, {3, 3, "100%"}, {1, 2000000, "0.00005%"},
    };
    for (const Case& c : cases) {
        setCounters(c.finished, c.total);
        refreshProgress(window_, nullptr);
        EXPECT_EQ(c.width, barWidth()) << c.finished << " of " << c.total;
    }
    // The way the ticker delivers it: posted, then run by one loop step.
    setCounters(1, 4);
    postToUi(window_, refreshProgress, nullptr);
    EXPECT_EQ("0.00005%", barWidth());
    EXPECT_EQ(0, pumpMessage(window_));
    EXPECT_EQ("25%", barWidth());
}

TEST_F(ProgressPageTest, RefreshBeforeThePageExistsDoesNothing) {
    ASSERT_EQ(0, evaluateScript(window_, "document.body.innerHTML = '';"));
    setCounters(1, 2);
    refreshProgress(window_, nullptr);
    EXPECT_EQ("", pageValue(window_, "document.body.innerHTML"));
}

TEST_F(ProgressPageTest, ResetRefreshesInsideThePageCall) {
    setCounters(2, 4);
    EXPECT_EQ(0, evaluateScript(window_, "window.external.invoke('reset');"));
    EXPECT_EQ("50%", barWidth());
    setCounters(3, 4);
    // Any other text, a trailing space or another case included, does nothing.
    for (const char* text : {"reset ", "Reset", "reset\\n", "resets", ""}) {
        EXPECT_EQ(0, evaluateScript(window_, ("window.external.invoke('" + std::string(text) + "');").c_str()));
    }
    EXPECT_EQ("50%", barWidth());
}

void noOp(BrowserWindow&, void*) {}

TEST_F(ProgressPageTest, ExitPostsTheQuitAndLeavesTheWindowOpen) {
    EXPECT_EQ(0, evaluateScript(window_, "window.external.invoke('EXIT'); window.external.invoke('exit ');"));
    postToUi(window_, noOp, nullptr);
    EXPECT_EQ(0, pumpMessage(window_)) << "no quit for a text that is not exactly exit";

    EXPECT_EQ(0, evaluateScript(window_, "window.external.invoke('exit');"));
    EXPECT_EQ(-1, pumpMessage(window_));
    EXPECT_NE(nullptr, window_.site);
    setCounters(1, 2);
    refreshProgress(window_, nullptr);
    EXPECT_EQ("50%", barWidth());
}

// A screenshot of the whole virtual screen, read back as pixels.
class Screenshot {
public:
    explicit Screenshot(const std::filesystem::path& file) : pixbuf_(gdk_pixbuf_new_from_file(file.c_str(), nullptr)) {}
    ~Screenshot() {
        if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
    }
    bool loaded() const { return pixbuf_ != nullptr; }
    int width() const { return gdk_pixbuf_get_width(pixbuf_); }
    int height() const { return gdk_pixbuf_get_height(pixbuf_); }
    guint32 rgb(int x, int y) const {
        const guchar* p = gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                          x * gdk_pixbuf_get_n_channels(pixbuf_);
        return (guint32{p[0]} << 16) | (guint32{p[1]} << 8) | p[2];
    }

private:
    GdkPixbuf* pixbuf_;
};

// Colours are compared with a little room for the rasteriser's rounding.
bool near(guint32 actual, guint32 expected) {
    for (int shift : {16, 8, 0}) {
        const int a = static_cast<int>((actual >> shift) & 0xFF);
        const int e = static_cast<int>((expected >> shift) & 0xFF);
        if (std::abs(a - e) > 3) return false;
    }
    return true;
}

// Every pixel of the rectangle has the colour; the first that does not is named.
::testing::AssertionResult filledWith(const Screenshot& shot, int left, int top, int width, int height,
                                      guint32 colour) {
    for (int y = top; y < top + height; ++y) {
        for (int x = left; x < left + width; ++x) {
            if (!near(shot.rgb(x, y), colour)) {
                char text[96];
                std::snprintf(text, sizeof text, "pixel (%d, %d) is #%06x, not #%06x", x, y, shot.rgb(x, y), colour);
                return ::testing::AssertionFailure() << text;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

constexpr guint32 Strip = 0x181818;
constexpr guint32 Track = 0x393939;
constexpr guint32 Bar = 0xf1c40f;
constexpr guint32 RootBackground = 0x000000;  // Xvfb -br

TEST_F(ProgressPageTest, ScreenshotShowsTheBorderlessCentredWindowWithItsBar) {
    if (std::system("command -v import >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick's import is missing";
    // The run's sequence: restyle and hide, show, one step, page, refreshes.
    restyleAndHideWindow(window_);
    showBrowserWindow(window_);
    postToUi(window_, noOp, nullptr);
    pumpMessage(window_);
    ASSERT_EQ(0, evaluateScript(window_, progressPage()));
    setCounters(1, 2);
    refreshProgress(window_, nullptr);
    // The bar's 0.5 s transition: wait until it has reached half the track.
    bool arrived = false;
    for (int i = 0; i < 100 && !arrived; ++i) {
        runMainContextFor(50);
        arrived = pageValue(window_, "document.getElementById('pr_bar').getBoundingClientRect().width") == "290";
    }
    ASSERT_TRUE(arrived) << "the bar never reached 290 px";
    const int left = (1024 - 600) / 2;
    const int top = (768 - 400) / 2;
    const int right = left + 600;
    const int bottom = top + 400;
    // The strip from the bottom up: 10 px of padding, the 15 px line, 6 px,
    // the 6 px track, 10 px of padding.
    const int lineTop = bottom - 10 - 15;
    const int trackTop = lineTop - 6 - 6;

    // The frame that shows the bar's end reaches the screen a little after the
    // layout: take screenshots until the bar's last pixel and the track's first
    // show, for a few seconds at most.
    const std::filesystem::path file = std::filesystem::current_path() / "window_screenshot.png";
    std::unique_ptr<Screenshot> shot;
    for (int attempt = 0; attempt < 20; ++attempt) {
        runMainContextFor(200);
        std::filesystem::remove(file);
        ASSERT_EQ(0, std::system(("import -window root '" + file.string() + "'").c_str()));
        shot = std::make_unique<Screenshot>(file);
        ASSERT_TRUE(shot->loaded());
        ASSERT_EQ(1024, shot->width());
        ASSERT_EQ(768, shot->height());
        if (near(shot->rgb(left + 299, trackTop + 3), Bar) && near(shot->rgb(left + 300, trackTop + 3), Track)) break;
    }
    // Exactly 600 x 400, no frame: the screen's background right next to every
    // edge, the page's own strip in the window's bottom corners.
    EXPECT_TRUE(filledWith(*shot, left - 3, top, 3, 400, RootBackground));
    EXPECT_TRUE(filledWith(*shot, right, top, 3, 400, RootBackground));
    EXPECT_TRUE(filledWith(*shot, left, top - 3, 600, 3, RootBackground));
    EXPECT_TRUE(filledWith(*shot, left, bottom, 600, 3, RootBackground));
    // The dark strip: 10 px of padding around the 6 px track and the line.
    EXPECT_TRUE(filledWith(*shot, left, trackTop - 10, 600, 10, Strip));
    EXPECT_TRUE(filledWith(*shot, left, trackTop + 6, 600, 6, Strip));
    EXPECT_TRUE(filledWith(*shot, left, bottom - 10, 600, 10, Strip));
    EXPECT_TRUE(filledWith(*shot, left, trackTop, 10, 6, Strip));
    EXPECT_TRUE(filledWith(*shot, right - 10, trackTop, 10, 6, Strip));
    EXPECT_TRUE(filledWith(*shot, left, lineTop, 10, 15, Strip));
    EXPECT_TRUE(filledWith(*shot, right - 10, lineTop, 10, 15, Strip));
    // The track, its left half filled by the yellow bar.
    EXPECT_TRUE(filledWith(*shot, left + 10, trackTop, 290, 6, Bar));
    EXPECT_TRUE(filledWith(*shot, left + 300, trackTop, 290, 6, Track));
    // The line's text (the bytes received) at its left, light on the strip.
    EXPECT_FALSE(filledWith(*shot, left + 10, lineTop, 100, 15, Strip));
    // Something is drawn above the strip: not the screen's background.
    EXPECT_FALSE(filledWith(*shot, left, top, 600, 300, RootBackground));
}

}  // namespace
}  // namespace corvane::test

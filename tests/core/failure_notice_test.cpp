// The "Fail" notice without a display: the line on standard error shows the
// failure's text as text, whatever a manifest path or a server put in it.
#include <gtest/gtest.h>

#include <string>

#include "window/browser_window.h"

namespace corvane {
namespace {

std::string noticeOf(const std::string& text) {
    testing::internal::CaptureStderr();
    showFailure(text.c_str());
    return testing::internal::GetCapturedStderr();
}

TEST(FailureNotice, ControlsAreEscapedAndALongTextIsCut) {
    std::string accents;
    for (int i = 0; i < 50000; ++i) accents += "\xc3\xa9";  // 100 kB of two-byte characters
    std::string cutAccents;
    for (int i = 0; i < 499; ++i) cutAccents += "\xc3\xa9";
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "cannot make the folder \"data\"", "cannot make the folder \"data\""},
        {"window title", "a\x1b]0;owned\x07z", "a\\x1b]0;owned\\x07z"},
        {"screen cleared", "\x1b[2Jpath", "\\x1b[2Jpath"},
        {"colours", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"a line of its own", "one\r\nFail: forged", "one\\x0d\\x0aFail: forged"},
        {"C1 escape in UTF-8", "\u009b2J", "\\xc2\\x9b2J"},
        {"C1 escape as one byte", "\x9b\x32J", "\\x9b2J"},
        {"invalid UTF-8", "a\xff\xfe\xc3", "a\\xff\\xfe\\xc3"},
        {"DEL and the backslash", "\x7f\\", "\\x7f\\\\"},
        {"UTF-8 text stays", "Gr\u00f6\u00dfe \u20ac", "Gr\u00f6\u00dfe \u20ac"},
        {"100 kB, cut at 1,000 bytes", accents, accents.substr(0, 1000) + "..."},
        {"cut before a character that would not fit whole", "x" + accents, "x" + cutAccents + "..."},
        {"cut before an escape that would not fit whole", std::string(998, 'p') + "\x1b",
         std::string(998, 'p') + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(noticeOf(c.text), "Fail: " + c.shown + "\n") << c.name;
}

}  // namespace
}  // namespace corvane

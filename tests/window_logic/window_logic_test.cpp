/*
 * Checks the window's pure decisions without opening a window: style values, centring arithmetic,
 * name lookup and the sorting of invoke calls. Most tests run a table of cases through one
 * function and add the case's data to the failure message, since the line number alone does not
 * tell which row failed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "window/external_invoke.h"
#include "window/window_geometry.h"

namespace corvane {
namespace {

TEST(WindowGeometry, CreationStyleFollowsTheResizableFlag) {
    EXPECT_EQ(frameStyle(0), 0x00CA0000u);
    EXPECT_EQ(frameStyle(1), 0x00CF0000u);
    // -7 gives the same style as 1: the flag is compared with zero, not with 1.
    EXPECT_EQ(frameStyle(-7), 0x00CF0000u);
    EXPECT_EQ(BorderlessPopupStyle, 0x900B0000u);
    EXPECT_EQ(RestyleFlags, 0x16u);
}

TEST(WindowGeometry, CentringHalvesEachSideSeparatelyTruncatingTowardZero) {
    struct Case {
        WindowRect frame;
        WindowRect desktop;
        WindowPlacement expected;
    };
    // In the first row the frame is 608 + 8 = 616 wide and 408 + 31 = 439 high. Its top is 1080/2
    // - 439/2 = 540 - 219 = 321; halving the difference of 641 in one go would give 320.
    const std::vector<Case> cases = {
        // 600x400 client enlarged by a typical resizable frame.
        {{-8, -31, 608, 408}, {0, 0, 1920, 1080}, {652, 321, 616, 439}},
        // Odd sizes: 1365/2 = 682 and 617/2 = 308, each rounded down on its own.
        {{0, 0, 617, 401}, {0, 0, 1365, 767}, {374, 183, 617, 401}},
        // A window wider than the desktop: negative halves truncate toward zero.
        {{0, 0, 3001, 2001}, {0, 0, 1, 1}, {-1500, -1000, 3001, 2001}},
        {{-3, -3, 2, 2}, {0, 0, 0, 0}, {-2, -2, 5, 5}},
    };
    for (const Case& c : cases) {
        const WindowPlacement placement = centredPlacement(c.frame, c.desktop);
        EXPECT_EQ(placement.left, c.expected.left) << c.frame.right;
        EXPECT_EQ(placement.top, c.expected.top) << c.frame.right;
        EXPECT_EQ(placement.width, c.expected.width) << c.frame.right;
        EXPECT_EQ(placement.height, c.expected.height) << c.frame.right;
    }
}

TEST(ExternalObject, OnlyTheSingleExactNameInvokeResolves) {
    struct Case {
        std::vector<const char16_t*> names;
        bool resolves;
    };
    const std::vector<Case> cases = {
        {{u"invoke"}, true},   {{u"Invoke"}, false}, {{u"INVOKE"}, false},
        {{u"invoke "}, false}, {{u"invok"}, false},  {{u"invokes"}, false},
        {{u""}, false},        {{nullptr}, false},   {{u"invoke", u"invoke"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolvesToInvoke(c.names.data(), c.names.size()), c.resolves)
            << c.names.size() << " name(s), first " << (c.names.empty() || !c.names[0] ? "-" : "set");
    }
    // Here the array itself is null although the count says 1; the table above covers a null name
    // inside a valid array.
    EXPECT_FALSE(resolvesToInvoke(nullptr, 1));
    EXPECT_EQ(InvokeDispId, 0x1000);
}

TEST(ExternalObject, ArgumentShapeDecidesBeforeTheMember) {
    constexpr std::uint16_t String = 8;    // VT_BSTR
    constexpr std::uint16_t Number = 3;    // VT_I4
    constexpr std::uint16_t Variant = 12;  // VT_VARIANT
    struct Case {
        std::int32_t member;
        std::size_t count;
        std::uint16_t type;
        InvokeAction expected;
    };
    // The last row fixes the order of the checks: member 0 is unknown, but with two arguments the
    // call is ignored. With one string the same member is reported as unknown.
    const std::vector<Case> cases = {
        {InvokeDispId, 1, String, InvokeAction::callHandler},
        {0, 1, String, InvokeAction::unknownMember},
        {InvokeDispId + 1, 1, String, InvokeAction::unknownMember},
        {InvokeDispId, 0, String, InvokeAction::ignore},
        {InvokeDispId, 2, String, InvokeAction::ignore},
        {InvokeDispId, 1, Number, InvokeAction::ignore},
        {InvokeDispId, 1, Variant, InvokeAction::ignore},
        {InvokeDispId, 1, String | 0x4000, InvokeAction::ignore},  // a string by reference is not a string
        {0, 2, String, InvokeAction::ignore},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classifyInvoke(c.member, c.count, c.type), c.expected)
            << "member " << c.member << ", " << c.count << " argument(s) of type " << c.type;
    }
}

}  // namespace
}  // namespace corvane

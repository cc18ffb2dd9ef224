/*
 * Pins down how percent escapes in a data URL are decoded, which addresses count as HTML data
 * URLs, and which start address is used when none is given.
 */
#include <gtest/gtest.h>

#include "window/data_url.h"

namespace corvane {
namespace {

// In these cases an escape uses up three characters even when its digits are bad: in %%41 the
// first % stays, %4 is dropped and 1 is left.
TEST(DataUrl, DecodingTable) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"%41", "A"},
        {"%3c%3C", "<<"},
        {"%zz!", "%!"},
        {"a%4", "a%4"},
        {"%", "%"},
        {"%4g", "\x04"},
        {"a+b", "a+b"},
        {"%20x", " x"},
        {"%%41", "%1"},
        {"plain", "plain"},
        {"%e2%82%ac", "\xe2\x82\xac"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeDataUrlText(c.in), c.out) << c.in;
}

TEST(DataUrl, PrefixIsExactAndCaseSensitive) {
    EXPECT_TRUE(isDataUrl("data:text/html,<p>"));
    EXPECT_FALSE(isDataUrl("DATA:text/html,<p>"));
    EXPECT_FALSE(isDataUrl("data:text/html;base64,xx"));
    EXPECT_FALSE(isDataUrl("data:text/htm"));
    EXPECT_FALSE(isDataUrl(nullptr));
}

TEST(DataUrl, NullOrEmptyStartUrlGivesTheDefaultDocument) {
    EXPECT_STREQ(effectiveStartUrl(nullptr), DefaultStartUrl);
    EXPECT_STREQ(effectiveStartUrl(""), DefaultStartUrl);
    EXPECT_STREQ(effectiveStartUrl("about:blank"), "about:blank");
    // sizeof counts the closing null of the prefix array, so taking off 1 lands on the first
    // character after the prefix.
    const std::string decoded = decodeDataUrlText(DefaultStartUrl + sizeof DataUrlPrefix - 1);
    EXPECT_EQ(decoded.rfind("<!doctype html>", 0), 0u) << decoded;
    EXPECT_NE(decoded.find("charset=\"utf-8\""), std::string::npos);
    EXPECT_NE(decoded.find("<body><div></div><script></script></body>"), std::string::npos);
}

}  // namespace
}  // namespace corvane

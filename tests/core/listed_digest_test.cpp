// A digest a manifest entry names, held as bytes: it must read back exactly
// as the hex text the updater compared before, and hold nothing for any
// other text.
#include <gtest/gtest.h>

#include <string>

#include "files/expected_digest.h"
#include "files/listed_digest.h"

namespace corvane {
namespace {

TEST(ListedDigest, ReadsBackAsTheNormalisedHex) {
    const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const struct {
        std::string text;
    } cases[] = {
        {lower},
        {"0123456789ABCDEF0123456789abcdef0123456789AbCdEf0123456789abcdef"},
        {""},
        {lower.substr(1)},
        {lower + "0"},
        {"g" + lower.substr(1)},
        {" " + lower.substr(1)},
        {std::string(63, 'a') + '\0'},
        {std::string(64, 'F')},
    };
    for (const auto& c : cases) {
        const ListedSha256 digest(c.text);
        const std::string expected = normalisedHexDigest(c.text, 64);
        EXPECT_EQ(digest.hex(), expected) << c.text;
        EXPECT_EQ(digest.empty(), expected.empty()) << c.text;
        EXPECT_EQ(std::string(digest), expected) << c.text;
        EXPECT_TRUE(digest == expected) << c.text;
    }
    EXPECT_EQ(ListedMd5("ABCDEF0123456789abcdef0123456789").hex(), "abcdef0123456789abcdef0123456789");
    EXPECT_FALSE(ListedMd5("0123456789abcdef0123456789abcdef").empty());
    EXPECT_TRUE(ListedMd5(std::string(64, 'a')).empty());
}

TEST(ListedDigest, EqualOnlyForTheSameBytesOrBothEmpty) {
    const std::string a(64, 'a');
    const std::string b = std::string(63, 'a') + 'b';
    EXPECT_TRUE(ListedSha256(a) == ListedSha256(std::string(64, 'A')));
    EXPECT_TRUE(ListedSha256(a) != ListedSha256(b));
    EXPECT_TRUE(ListedSha256() == ListedSha256("not hex"));
    EXPECT_TRUE(ListedSha256() != ListedSha256(std::string(64, '0')));
    EXPECT_TRUE(a == ListedSha256(a) && !(b == ListedSha256(a)));
}

// An entry's MD5 matches a file only when the manifest wrote the file's very
// digest text: a file is downloaded on every run when its hash is listed in
// upper case, although its body is checked against it all the same.
TEST(ListedDigest, MatchesADigestTextOnlyWhenListedAsThatText) {
    const std::string text = "0123456789abcdef0123456789abcdef";
    const struct {
        std::string listed;
        bool matches;
        bool checks;
    } cases[] = {
        {text, true, true},
        {"0123456789ABCDEF0123456789abcdef", false, true},
        {"0123456789abcdef0123456789abcdeF", false, true},
        {" " + text, false, false},
        {text.substr(1), false, false},
        {"", false, false},
        {"not-a-digest", false, false},
    };
    for (const auto& c : cases) {
        const ListedMd5 listed(c.listed);
        EXPECT_EQ(listed.isDigestText(text), c.matches) << c.listed;
        EXPECT_EQ(listed.empty(), !c.checks) << c.listed;
        EXPECT_FALSE(listed.isDigestText(c.listed.empty() ? "x" : "")) << c.listed;
        EXPECT_FALSE(listed.isDigestText(std::string(32, '0'))) << c.listed;
    }
    EXPECT_FALSE(ListedMd5(text).isDigestText("0123456789ABCDEF0123456789ABCDEF"))
        << "a digest text is lower-case: another text is no file's";
}

}  // namespace
}  // namespace corvane

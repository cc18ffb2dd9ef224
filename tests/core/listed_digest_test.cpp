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

}  // namespace
}  // namespace corvane

/*
 * Checks how the text of a channel file becomes the BaseUrl, measured against the root that
 * serverRoot reports. Each table case puts its text in a file in its own folder, starts from the
 * default URL and lets applyChannelFile change that string in place. The result must be the root
 * plus the expected ending, or still the default. The UTF-16 test takes the same path with raw
 * bytes.
 */
#include <gtest/gtest.h>

#include "run/channel/channel_config.h"
#include "temp_dir.h"

namespace corvane {
namespace {
using test::TempDir;

TEST(ChannelConfig, DefaultBaseUrlIsRootAndDefaultChannelPart) {
    EXPECT_EQ(defaultBaseUrl(), serverRoot() + PLAIN_DEFAULT_CHANNEL_PART);
}

struct ChannelCase {
    const char* name;
    const char* file;               // null: no file at all
    const char* expectedAfterRoot;  // null: the default BaseUrl stays
};

std::ostream& operator<<(std::ostream& out, const ChannelCase& c) { return out << c.name; }

class ChannelFile : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelFile, GivesBaseUrl) {
    const ChannelCase& c = GetParam();
    TempDir dir;
    const auto path = dir / "channel.xml";
    if (c.file) test::writeFile(path, c.file);
    std::string baseUrl = defaultBaseUrl();
    applyChannelFile(path.string().c_str(), baseUrl);
    if (c.expectedAfterRoot) {
        EXPECT_EQ(baseUrl, serverRoot() + c.expectedAfterRoot);
    } else {
        EXPECT_EQ(baseUrl, defaultBaseUrl());
    }
}

// Unparsable text or a file without any element keeps the default. Once there is an element the
// default is replaced, by "/" alone when no top-level channel element yields text: a nested one,
// an empty one and one in another case all end so.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelFile,
    ::testing::Values(ChannelCase{"NoFile", nullptr, nullptr}, ChannelCase{"Malformed", "<channel>beta", nullptr},
                      ChannelCase{"NoElement", "   ", nullptr}, ChannelCase{"OnlyComment", "<!-- nothing -->", nullptr},
                      ChannelCase{"Plain", "<?xml version=\"1.0\"?><channel>stable</channel>", "stable/"},
                      ChannelCase{"Nested", "<config><channel>beta</channel></config>", "/"},
                      ChannelCase{"Empty", "<channel/>", "/"},
                      ChannelCase{"BlanksKept", "<channel> beta </channel>", " beta /"},
                      ChannelCase{"OnlyBlanksDropped", "<channel>   </channel>", "/"},
                      ChannelCase{"FirstTopLevelOnly", "<channel>one</channel><channel>two</channel>", "one/"},
                      ChannelCase{"EntitiesDecoded", "<channel>a&amp;b</channel>", "a&b/"},
                      ChannelCase{"CData", "<channel><![CDATA[x<y]]></channel>", "x<y/"},
                      ChannelCase{"UrlCharactersUnchanged", "<channel>eu/west?x=1</channel>", "eu/west?x=1/"},
                      ChannelCase{"FirstTextChildOnly", "<channel>a<b/>c</channel>", "a/"},
                      ChannelCase{"CaseSensitive", "<Channel>beta</Channel>", "/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelFileUtf16, IsDetectedFromItsByteOrderMark) {
    TempDir dir;
    const auto path = dir / "channel.xml";
    const char bytes[] = "\xff\xfe<\0c\0h\0a\0n\0n\0e\0l\0>\0q\0<\0/\0c\0h\0a\0n\0n\0e\0l\0>\0";
    // The length is given because the text is full of zero bytes. The - 1 drops only the literal's
    // own terminator; the zero written before it is the second half of the last character.
    test::writeFile(path, std::string(bytes, sizeof bytes - 1));
    std::string baseUrl = defaultBaseUrl();
    applyChannelFile(path.string().c_str(), baseUrl);
    EXPECT_EQ(baseUrl, serverRoot() + "q/");
}

}  // namespace
}  // namespace corvane

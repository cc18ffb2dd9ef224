#include <gtest/gtest.h>

#include "verify/manifest_path.h"

namespace corvane {
namespace {

TEST(ManifestPath, SafetyTable) {
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"a.txt", true},          {"dir/sub/file.bin", true}, {"dir\\sub\\file.bin", true}, {"..a/b..", true},
        {"a/.../b", true},        {"./a", true},              {"", true},                   {"ab:c", true},
        {"/etc/passwd", false},   {"\\windows\\x", false},    {"\\\\server\\share", false}, {"C:\\x", false},
        {"c:x", false},           {"a:b", false},           {"Z:/x", false},            {"..", false},                {"../x", false},
        {"a/../../x", false},     {"a\\..\\x", false},        {"a/..", false},              {"a/..\\b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSafeManifestPath(c.path), c.safe) << '"' << c.path << '"';
}

TEST(ManifestPath, KeyUsesForwardSlashes) {
    EXPECT_EQ(toForwardSlashPath("a\\b/c\\d"), "a/b/c/d");
#ifndef _WIN32
    EXPECT_EQ(toLocalPath("a\\b"), "a/b");
#endif
}

TEST(ManifestPath, UrlEncodesOnlyBytesThatCannotStandInAUrlPath) {
    const struct {
        const char* path;
        const char* url;
    } cases[] = {
        {"data/maps/level1.pak", "B/data/maps/level1.pak"},
        {"A-Z_a.z~!$&'()*,=:@/0", "B/A-Z_a.z~!$&'()*,=:@/0"},
        // Read as a space and as path parameters by several object stores.
        {"a+b.pak", "B/a%2Bb.pak"},
        {"v;1/x;y+z", "B/v%3B1/x%3By%2Bz"},
        {"my file.txt", "B/my%20file.txt"},
        {"a#b?c%d", "B/a%23b%3Fc%25d"},
        {"\"<>[]^`{|}", "B/%22%3C%3E%5B%5D%5E%60%7B%7C%7D"},
        {"caf\xC3\xA9", "B/caf%C3%A9"},
        {"tab\tnl\n", "B/tab%09nl%0A"},
    };
    for (const auto& c : cases) EXPECT_EQ(buildFileUrl("B/", c.path), c.url) << c.path;
}

}  // namespace
}  // namespace corvane

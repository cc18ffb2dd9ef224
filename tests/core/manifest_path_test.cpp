/*
 * Checks how a path from a manifest becomes a local name and a URL: which paths are refused, how
 * the two separators are unified and which bytes are percent-encoded. Most tests are tables of
 * input and expected answer that print the input on failure. Expectations depend on _WIN32 where
 * the platforms differ.
 */
#include <gtest/gtest.h>

#include "files/manifest_path.h"

namespace corvane {
namespace {

// Both slashes separate elements, and an element is refused only when it is exactly "..":
// "a/..\\b" fails while "..a/b..x" passes. A leading separator or a drive letter with a colon is
// refused too. The empty path counts as safe, so this check does not rule it out for a caller.
TEST(ManifestPath, SafetyTable) {
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"a.txt", true},
        {"dir/sub/file.bin", true},
        {"dir\\sub\\file.bin", true},
        {"..a/b..x", true},
        {"a/...x/b", true},
        {"", true},
        {"/etc/passwd", false},
        {"\\windows\\x", false},
        {"\\\\server\\share", false},
        {"C:\\x", false},
        {"c:x", false},
        {"a:b", false},
        {"Z:/x", false},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a\\..\\x", false},
        {"a/..", false},
        {"a/..\\b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSafeManifestPath(c.path), c.safe) << '"' << c.path << '"';
}

// Names Linux stores as they stand but Windows cannot: skipped like unsafe
// paths by the Windows program only (a Linux install may hold them).
TEST(ManifestPath, NamesWindowsCannotStoreAreUnsafeOnWindowsOnly) {
#ifdef _WIN32
    const bool onLinux = false;
#else
    const bool onLinux = true;
#endif
    for (const char* path : {"./a", "ab:c", "data/CON", "data/nul.txt", "LPT1", "com9.dll", "a/b./c", "a/b ", "a?b",
                             "dir/x*y", "q\"t", "p|q", "<x>", "..a/b..", "a/.../b"}) {
        EXPECT_EQ(isSafeManifestPath(path), onLinux) << '"' << path << '"';
    }
}

// The function judges a single element and returns an empty text when the name can be stored.
// Device names are compared without regard to case and only up to the first dot, ignoring spaces
// before it, so "nul .txt" fails. One digit belongs to the device name, so "COM10" passes.
TEST(ManifestPath, WindowsNameProblemTable) {
    const struct {
        const char* element;
        bool storable;
    } cases[] = {
        {"CON", false},       {"con", false},        {"Con.txt", false},     {"NUL.tar.gz", false},
        {"nul .txt", false},  {"PRN", false},        {"AUX.dll", false},     {"COM1", false},
        {"com0", false},      {"LPT9.log", false},   {"COM\xC2\xB9", false}, {"lpt\xB3", false},
        {"CONIN$", false},    {"conout$.x", false},  {"name.", false},       {"name ", false},
        {".", false},         {"a<b", false},        {"a>b", false},         {"a:b", false},
        {"a\"b", false},      {"a|b", false},        {"a?b", false},         {"a*b", false},
        {"tab\there", false}, {"CONSOLE", true},     {"COM10", true},        {"LPT", true},
        {"xCON", true},       {"CON_x", true},       {"com1x.txt", true},    {".hidden", true},
        {"a.b.c", true},      {"caf\xC3\xA9", true}, {" lead", true},        {"\xE2\x82\xAC.bin", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowsNameProblem(c.element).empty(), c.storable) << '"' << c.element << '"';
    }
}

// Linux names are bytes: whatever the manifest holds (UTF-8 or not) is the
// name, the key and the URL, as it stands. Windows reads the bytes as text
// (tests/windows: WindowsNames).
TEST(ManifestPath, LinuxTakesTheBytesAsTheyAre) {
#ifndef _WIN32
    // The literals are split because a hex escape takes in every hex digit that follows, and the
    // "e" of "es" would become part of it.
    for (const char* path : {"donn\xC3\xA9"
                             "es/\xC3\xA9.txt",
                             "\x95\x5C.txt", "a\x81",
                             "donn\xE9"
                             "es/a.txt"}) {
        EXPECT_TRUE(isSafeManifestPath(path)) << path;
        EXPECT_EQ(toLocalPath(path), toForwardSlashPath(path)) << path;
    }
    // Byte 0x5C is the backslash, so it becomes a slash even after a byte that starts a two-byte
    // character in some encodings.
    EXPECT_EQ(toForwardSlashPath("\x95\x5C.txt"), "\x95/.txt");
    EXPECT_EQ(buildFileUrl("B/", "a\x81"), "B/a%81");
#endif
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
    // Encoding works byte by byte, so the two bytes of an accented letter give "%C3%A9". The
    // percent sign is encoded as well, or "c%d" would read as a broken escape.
    for (const auto& c : cases) EXPECT_EQ(buildFileUrl("B/", c.path), c.url) << c.path;
}

}  // namespace
}  // namespace corvane

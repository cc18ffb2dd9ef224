// Behaviour that only Windows shows: the Win32 platform seam, native backslash
// paths through verification and installation, and replacing a file that is
// held open the way a running program image is.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

#include "install/file_installer.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "verify/verification_pool.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

std::u16string readVariable(const char16_t* name) {
    wchar_t value[256] = {};
    const DWORD length = GetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(name), value, 256);
    return std::u16string(reinterpret_cast<const char16_t*>(value), length);
}

TEST(Win32Platform, EnvironmentVariableIsSetAndReplaced) {
    platform::setEnvironmentVariable(u"CORVANE_SEAM_TEST", u"12345678901234567890");
    EXPECT_EQ(readVariable(u"CORVANE_SEAM_TEST"), u"12345678901234567890");
    platform::setEnvironmentVariable(u"CORVANE_SEAM_TEST", u"7");
    EXPECT_EQ(readVariable(u"CORVANE_SEAM_TEST"), u"7");
}

TEST(Win32Platform, Utf16ToUtf8) {
    struct Case {
        std::u16string text;
        std::string utf8;
    };
    const Case cases[] = {
        {u"", ""},
        {u"client64.exe", "client64.exe"},
        {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::toUtf8(c.text), c.utf8);
}

DownloadSet verify(const std::vector<FileEntry>& entries) {
    auto shared = std::make_shared<VerificationShared>();
    shared->pendingQueue.assign(entries.begin(), entries.end());
    shared->baseUrl = "http://127.0.0.1/c/";
    startVerificationWorkers(shared);
    waitForVerificationWorkers(*shared);
    return std::move(shared->downloadSet);
}

TEST(WindowsPaths, BackslashManifestPathsAreNativeFolders) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    test::writeFile("data\\current.bin", "same");
    const DownloadSet set = verify({{"data\\current.bin", test::md5Hex("same")},
                                    {"data\\maps\\level1.bin", test::md5Hex("new")},
                                    {"data\\maps\\level2.bin", test::md5Hex("new")}});
    EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "maps"));
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set.at("data/maps/level1.bin"), "http://127.0.0.1/c/data/maps/level1.bin");
    EXPECT_EQ(set.count("data/maps/level2.bin"), 1u);

    installFile("data/maps/level1.bin", std::make_unique<std::string>("level one"));
    EXPECT_EQ(test::readFile(dir.path() / "data" / "maps" / "level1.bin"), "level one");
}

// A running program's image can be renamed but not deleted; a handle shared for
// delete behaves alike. The old file goes aside and the new body takes its name.
TEST(WindowsPaths, FileHeldOpenIsMovedAsideAndReplaced) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    test::writeFile("bin\\game.dll", "old image");
    HANDLE held = CreateFileW(L"bin\\game.dll", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::unique_ptr<void, decltype(&CloseHandle)> guard(held, &CloseHandle);

    installFile("bin/game.dll", std::make_unique<std::string>("new image"));
    EXPECT_EQ(test::readFile(dir.path() / "bin" / "game.dll"), "new image");
    char old[16] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(held, old, sizeof old, &read, nullptr));
    EXPECT_EQ(std::string(old, read), "old image");

    guard.reset();
    installFile("bin/game.dll", std::make_unique<std::string>("newer image"));
    EXPECT_EQ(test::readFile(dir.path() / "bin" / "game.dll"), "newer image");
    EXPECT_FALSE(fs::exists(dir.path() / "bin" / (std::string("game.dll") + PLAIN_ASIDE_SUFFIX)));
}

// A file held open without sharing delete (an antivirus or indexer scanning it)
// can be neither replaced nor moved aside: the old file stays whole under its
// name and the spool file is gone; the next run replaces it.
TEST(WindowsPaths, FileHeldWithoutSharingDeleteKeepsItsOldContent) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    test::writeFile("bin\\scanned.dll", "old image");
    HANDLE held = CreateFileW(L"bin\\scanned.dll", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::unique_ptr<void, decltype(&CloseHandle)> guard(held, &CloseHandle);

    installFile("bin/scanned.dll", std::make_unique<std::string>("new image"));
    guard.reset();
    EXPECT_EQ(test::readFile(dir.path() / "bin" / "scanned.dll"), "old image");
    EXPECT_FALSE(fs::exists(dir.path() / "bin" / "scanned.dll.corvane-part"));
    EXPECT_FALSE(fs::exists(dir.path() / "bin" / (std::string("scanned.dll") + PLAIN_ASIDE_SUFFIX)));

    installFile("bin/scanned.dll", std::make_unique<std::string>("new image"));
    EXPECT_EQ(test::readFile(dir.path() / "bin" / "scanned.dll"), "new image");
}

}  // namespace
}  // namespace corvane

// Behaviour that only Windows shows: the Win32 platform seam, native backslash
// paths through verification and installation, replacing a file that is held
// open the way a running program image is, and waiting for one that a scanner
// holds for a moment.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/install_folder.h"
#include "files/manifest_path.h"
#include "files/spool_file.h"
#include "install/dropped_file.h"
#include "install/file_installer.h"
#include "platform/folder_handle.h"
#include "platform/held_file_win32.h"
#include "platform/platform.h"
#include "platform/reparse_tags_win32.h"
#include "platform/wide_names_win32.h"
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
    ASSERT_EQ(set.count("data/maps/level1.bin"), 1u);
    EXPECT_EQ(set.urlOf("data/maps/level1.bin"), "http://127.0.0.1/c/data/maps/level1.bin");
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

// Another program's hold on a file, as a scanner or an indexer takes one on a
// new file: open for reading without sharing delete (or, with shareDelete, the
// way a running program's image is held). Let go after letGoAfterMs; held
// until the object goes when that is negative.
class Hold {
public:
    Hold(const fs::path& path, int letGoAfterMs, bool shareDelete = false) {
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (shareDelete ? FILE_SHARE_DELETE : 0);
        file_ = CreateFileW(path.wstring().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
        EXPECT_NE(file_, INVALID_HANDLE_VALUE) << path;
        if (letGoAfterMs >= 0) {
            letGo_ = std::thread([this, letGoAfterMs] {
                std::this_thread::sleep_for(std::chrono::milliseconds(letGoAfterMs));
                close();
            });
        }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
        if (letGo_.joinable()) letGo_.join();
        close();
    }

private:
    void close() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::thread letGo_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr int ForGood = -1;

TEST(WindowsHeldFiles, PausesGrowAndComeToAboutThreeSeconds) {
    std::uint32_t total = 0;
    std::uint32_t last = 0;
    for (const std::uint32_t pause : platform::HeldFilePausesMs) {
        EXPECT_GT(pause, last);
        last = pause;
        total += pause;
    }
    EXPECT_EQ(total, 3000u);
    EXPECT_TRUE(platform::heldByAnother(static_cast<LONG>(0xC0000043L)));   // a sharing violation
    EXPECT_TRUE(platform::heldByAnother(static_cast<LONG>(0xC0000056L)));   // a delete pending
    EXPECT_FALSE(platform::heldByAnother(static_cast<LONG>(0xC0000022L)));  // access denied
    EXPECT_FALSE(platform::heldByAnother(static_cast<LONG>(0xC0000121L)));  // cannot delete: an image
}

// A rename or removal that meets a file held without delete sharing waits
// for it to let go, about 3 s at most; told to fail at once, or meeting any
// other refusal (a file held so that it can be renamed, a folder at the
// target), it fails at once.
TEST(WindowsHeldFiles, RenamesAndRemovalsWaitForAHoldAndOnlyForOne) {
    enum class Step { move, removeFile, removeLoneFile };
    const struct {
        const char* name;
        Step step;
        platform::WhileHeld whileHeld;
        const char* held;  // "a.new" (the source), "a" (the target) or nothing
        int letGoAfterMs;
        bool shareDelete;
        bool succeeds;
        double atLeastS, atMostS;
    } cases[] = {
        {"the source held, let go", Step::move, platform::WhileHeld::wait, "a.new", 500, false, true, 0.4, 3},
        {"the target held, let go", Step::move, platform::WhileHeld::wait, "a", 500, false, true, 0.4, 3},
        {"the source held for good", Step::move, platform::WhileHeld::wait, "a.new", ForGood, false, false, 2.5, 6},
        {"the target held for good", Step::move, platform::WhileHeld::wait, "a", ForGood, false, false, 2.5, 6},
        {"held, failing at once", Step::move, platform::WhileHeld::failAtOnce, "a", ForGood, false, false, 0, 0.5},
        {"the target held as an image is", Step::move, platform::WhileHeld::wait, "a", ForGood, true, false, 0, 0.5},
        {"a folder at the target", Step::move, platform::WhileHeld::wait, nullptr, 0, false, false, 0, 0.5},
        {"removed once let go", Step::removeFile, platform::WhileHeld::wait, "a", 500, false, true, 0.4, 3},
        {"removal failing at once", Step::removeFile, platform::WhileHeld::failAtOnce, "a", ForGood, false, false, 0,
         0.5},
        {"a leftover's removal", Step::removeLoneFile, platform::WhileHeld::wait, "a", ForGood, false, false, 0, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::CurrentDirectory cd(dir.path());
        test::writeFile("a.new", "new");
        if (c.held == nullptr) {
            fs::create_directories("a/inside");
        } else {
            test::writeFile("a", "old");
        }
        platform::FolderHandle folder;
        ASSERT_EQ(platform::FolderHandle::open("", false, folder), platform::FolderReach::opened);
        std::optional<Hold> hold;
        if (c.held != nullptr) hold.emplace(dir.path() / c.held, c.letGoAfterMs, c.shareDelete);
        const auto start = std::chrono::steady_clock::now();
        bool done = false;
        switch (c.step) {
            case Step::move:
                done = folder.move("a.new", folder, "a", c.whileHeld);
                break;
            case Step::removeFile:
                done = folder.removeFile("a", c.whileHeld);
                break;
            case Step::removeLoneFile:
                done = folder.removeLoneFile("a");
                break;
        }
        const double seconds = secondsSince(start);
        EXPECT_EQ(done, c.succeeds);
        EXPECT_GE(seconds, c.atLeastS);
        EXPECT_LE(seconds, c.atMostS);
        hold.reset();
        if (c.step == Step::move && c.held != nullptr) {
            EXPECT_EQ(test::readFile("a"), c.succeeds ? "new" : "old");
            EXPECT_EQ(fs::exists("a.new"), !c.succeeds);
        } else if (c.step != Step::move) {
            EXPECT_EQ(fs::exists("a"), !c.succeeds);
        }
    }
}

// The spool written, or the old file, held by a scanner for half a second
// while the body is installed: waited for, and installed by the same call. A
// hold that lasts fails the install within the bound, with one wait (not one
// more for the aside move); the old file stays whole. Refusals no wait can
// end cost nothing: a file in use the way a running program is, also with its
// aside name blocked, and a read-only file.
TEST(WindowsHeldFiles, AnInstallWaitsForAScannerToLetGo) {
    const struct {
        const char* name;
        const char* held;  // "spool", "path" or nothing
        int letGoAfterMs;
        bool shareDelete;
        bool asideBlocked;
        bool readOnly;
        const char* left;
        double atLeastS, atMostS;
    } cases[] = {
        {"the spool held, let go", "spool", 500, false, false, false, "new", 0.4, 3},
        {"the old file held, let go", "path", 500, false, false, false, "new", 0.4, 3},
        {"the spool held for good", "spool", ForGood, false, false, false, "old", 2.5, 4.5},
        {"the old file held for good", "path", ForGood, false, false, false, "old", 2.5, 4.5},
        {"the old file in use as an image", "path", ForGood, true, false, false, "new", 0, 0.5},
        {"in use, the aside name blocked", "path", ForGood, true, true, false, "old", 0, 0.5},
        {"a read-only old file", nullptr, 0, false, false, true, "new", 0, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::CurrentDirectory cd(dir.path());
        test::writeFile("game.dat", "old");
        if (c.readOnly) {
            ASSERT_TRUE(SetFileAttributesW(L"game.dat", FILE_ATTRIBUTE_READONLY));
        }
        if (c.asideBlocked) test::writeFile(std::string("game.dat") + PLAIN_ASIDE_SUFFIX + "\\blocker", "x");
        std::string spoolPath = spoolPathFor("game.dat");
        std::FILE* spool = createSpoolFile(spoolPath);
        ASSERT_NE(spool, nullptr);
        std::fputs("new", spool);
        std::fflush(spool);
        SpooledBody spooled(spoolPath, spool);
        std::optional<Hold> hold;
        if (c.held != nullptr) {
            hold.emplace(dir.path() / (c.held == std::string("spool") ? spoolPath : std::string("game.dat")),
                         c.letGoAfterMs, c.shareDelete);
        }
        const auto start = std::chrono::steady_clock::now();
        const std::string installed = installFile("game.dat", BodyResult(std::move(spooled)));
        const double seconds = secondsSince(start);
        hold.reset();
        EXPECT_EQ(installed, c.left == std::string("new") ? "game.dat" : "");
        EXPECT_EQ(test::readFile("game.dat"), c.left);
        EXPECT_GE(seconds, c.atLeastS);
        EXPECT_LE(seconds, c.atMostS);
        if (c.left == std::string("new")) {
            EXPECT_FALSE(fs::exists(spoolPath));
        }
    }
}

// A manifest path's bytes: UTF-8 when they are valid UTF-8, else the ANSI code
// page; in a double-byte code page a 0x5C or 0x7C after a lead byte is part of
// the character, never a separator or a forbidden "|". The key (and with it
// the URL) keeps the manifest's own bytes.
TEST(WindowsNames, ManifestBytesReadAsUtf8ElseInTheAnsiCodePage) {
    const std::optional<std::string> Unsafe;
    struct Case {
        unsigned codePage;
        std::string bytes;
        std::optional<std::string> local;  // UTF-8; nothing: no name
        std::string url;                   // of the key, under "B/"
    };
    const std::string accented =
        "donn\xC3\xA9"
        "es/\xC3\xA9\xE2\x82\xAC \xC3\xBC.txt";
    const std::string japanese =
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE8\xA1\xA8\xE3\x82\xBD.txt";  // 日本語/表ソ.txt
    const std::string potion = "\xE3\x83\x9D\xE3\x83\xBC\xE3\x82\xB7\xE3\x83\xA7\xE3\x83\xB3.dat";  // ポーション.dat
    const Case cases[] = {
        // UTF-8, whatever the code page.
        {1252, accented, accented, "B/donn%C3%A9es/%C3%A9%E2%82%AC%20%C3%BC.txt"},
        {932, accented, accented, "B/donn%C3%A9es/%C3%A9%E2%82%AC%20%C3%BC.txt"},
        {1252, japanese, japanese, "B/%E6%97%A5%E6%9C%AC%E8%AA%9E/%E8%A1%A8%E3%82%BD.txt"},
        {932, japanese, japanese, "B/%E6%97%A5%E6%9C%AC%E8%AA%9E/%E8%A1%A8%E3%82%BD.txt"},
        {932, potion, potion, "B/%E3%83%9D%E3%83%BC%E3%82%B7%E3%83%A7%E3%83%B3.dat"},
        {932, "a\\" + potion, "a\\" + potion, "B/a/%E3%83%9D%E3%83%BC%E3%82%B7%E3%83%A7%E3%83%B3.dat"},
        // Only the ANSI code page reads them.
        {1252,
         "donn\xE9"
         "es\\\x80.txt",
         "donn\xC3\xA9"
         "es\\\xE2\x82\xAC.txt",
         "B/donn%E9es/%80.txt"},
        {932, "\x95\x5C.txt", "\xE8\xA1\xA8.txt", "B/%95%5C.txt"},  // 表.txt: one name, not a folder
        {932, "\x83\x5C\x83t\x83g\\readme.txt", "\xE3\x82\xBD\xE3\x83\x95\xE3\x83\x88\\readme.txt",
         "B/%83%5C%83t%83g/readme.txt"},  // ソフト\readme.txt
        {932, "\x83|\x81[\x83V\x83\x87\x83\x93.dat", potion, "B/%83%7C%81%5B%83V%83%87%83%93.dat"},
        // Valid in neither: a lead byte with nothing after it.
        {932, "a\x81", Unsafe, "B/a%81"},
        {932, "a\x82", Unsafe, "B/a%82"},
        {932, "dir/\x95", Unsafe, "B/dir/%95"},
        {1252, "a\xC3", "a\xC3\x83", "B/a%C3"},  // cut UTF-8, but a whole 1252 character
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::localNameIn(c.codePage, c.bytes), c.local) << c.codePage << " " << c.bytes;
        EXPECT_EQ(buildFileUrl("B/", platform::withForwardSlashesIn(c.codePage, c.bytes)), c.url)
            << c.codePage << " " << c.bytes;
    }
}

// The system's own code page (Wine's default: 1252) through the manifest
// path's operations: checks and the split work on the decoded name.
TEST(WindowsNames, ChecksAndSplitWorkOnTheDecodedName) {
    const std::string accented =
        "donn\xC3\xA9"
        "es/\xC3\xA9.txt";
    EXPECT_TRUE(isSafeManifestPath(accented));
    EXPECT_EQ(toLocalPath(accented), accented);
    EXPECT_EQ(splitLocalPath(toLocalPath(accented)).name, "\xC3\xA9.txt");
    EXPECT_EQ(toForwardSlashPath("donn\xC3\xA9"
                                 "es\\\xC3\xA9.txt"),
              accented);
    if (GetACP() == 1252) {
        EXPECT_EQ(toLocalPath("\xE9t\xE9.bin"), "\xC3\xA9t\xC3\xA9.bin");
        EXPECT_TRUE(isSafeManifestPath("\xE9t\xE9.bin"));
    }
    for (const char* unsafe : {"..\\\xC3\xA9", "\xC3\xA9/../x", "\xC3\xA9|x", "CON.\xC3\xA9"}) {
        EXPECT_FALSE(isSafeManifestPath(unsafe)) << unsafe;
    }
}

TEST(WindowsNames, UnicodeNamesAreInstalledUnderThemselves) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE8\xA1\xA8\xE3\x82\xBD.txt";
    const DownloadSet set = verify({{japanese, test::md5Hex("new")}});
    ASSERT_EQ(set.count(japanese), 1u);
    installFile(japanese, std::make_unique<std::string>("new"));
    EXPECT_EQ(test::readFile(dir.path() / fs::u8path(japanese)), "new");
    EXPECT_TRUE(verify({{japanese, test::md5Hex("new")}}).empty());
}

// Only name surrogates (symbolic links, junctions and their kind) stand for
// another name; cloud placeholders, deduplicated, compressed and projected
// files are files.
TEST(WindowsReparseTags, OnlyNameSurrogatesRedirect) {
    const struct {
        DWORD attributes;
        DWORD tag;
        bool redirects;
    } cases[] = {
        {FILE_ATTRIBUTE_NORMAL, 0, false},
        {FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK, false},  // a tag without the attribute
        {FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK, true},
        {FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_MOUNT_POINT, true},
        {FILE_ATTRIBUTE_REPARSE_POINT, 0xA000001D, true},  // WSL symbolic link
        {FILE_ATTRIBUTE_REPARSE_POINT, 0xA0000027, true},  // container link
        {FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_CLOUD, false},
        {FILE_ATTRIBUTE_REPARSE_POINT, 0x9000F01A, false},  // a cloud provider's own tag
        {FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_ONEDRIVE, false},
        {FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_DEDUP, false},
        {FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_WOF, false},
        {FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_HSM, false},
        {FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SIS, false},
        {FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_PROJFS, false},
        {FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_APPEXECLINK, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::redirectsName(c.attributes, c.tag), c.redirects) << std::hex << c.tag;
    }
}

bool readOnly(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

void makeReadOnly(const fs::path& path) {
    ASSERT_TRUE(SetFileAttributesW(path.wstring().c_str(), FILE_ATTRIBUTE_READONLY));
}

// NTFS refuses to rename over a read-only file and to delete one: the old file
// is replaced all the same, stays read-only, and no aside copy is left, also
// not one an earlier run left read-only.
TEST(WindowsPaths, ReadOnlyFileIsReplacedAndStaysReadOnly) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    const std::string aside = std::string("bin\\old.dat") + PLAIN_ASIDE_SUFFIX;
    test::writeFile("bin\\locked.dat", "old");
    test::writeFile("bin\\plain.dat", "old");
    test::writeFile("bin\\old.dat", "old");
    test::writeFile(aside, "older");
    makeReadOnly(dir.path() / "bin" / "locked.dat");
    makeReadOnly(dir.path() / aside);

    installFile("bin/locked.dat", std::make_unique<std::string>("new"));
    installFile("bin/plain.dat", std::make_unique<std::string>("new"));
    installFile("bin/old.dat", std::make_unique<std::string>("new"));
    EXPECT_EQ(test::readFile(dir.path() / "bin" / "locked.dat"), "new");
    EXPECT_TRUE(readOnly(dir.path() / "bin" / "locked.dat"));
    EXPECT_FALSE(readOnly(dir.path() / "bin" / "plain.dat"));
    EXPECT_EQ(test::readFile(dir.path() / "bin" / "old.dat"), "new");
    for (const char* name : {"locked.dat", "plain.dat", "old.dat"}) {
        EXPECT_FALSE(fs::exists(dir.path() / "bin" / (std::string(name) + PLAIN_ASIDE_SUFFIX))) << name;
        EXPECT_FALSE(fs::exists(dir.path() / "bin" / (std::string(name) + ".corvane-part"))) << name;
    }
    // And again: the next release replaces it as well.
    installFile("bin/locked.dat", std::make_unique<std::string>("newer"));
    EXPECT_EQ(test::readFile(dir.path() / "bin" / "locked.dat"), "newer");
    EXPECT_TRUE(readOnly(dir.path() / "bin" / "locked.dat"));
}

// A read-only file in use: moved aside (a rename, which read-only allows), the
// new one put in place, and the aside copy removed once it is free.
TEST(WindowsPaths, ReadOnlyFileHeldOpenLeavesNoAsideOnceFree) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    test::writeFile("game.exe", "old image");
    makeReadOnly(dir.path() / "game.exe");
    HANDLE held = CreateFileW(L"game.exe", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::unique_ptr<void, decltype(&CloseHandle)> guard(held, &CloseHandle);
    installFile("game.exe", std::make_unique<std::string>("new image"));
    EXPECT_EQ(test::readFile(dir.path() / "game.exe"), "new image");
    guard.reset();
    installFile("game.exe", std::make_unique<std::string>("newer image"));
    EXPECT_EQ(test::readFile(dir.path() / "game.exe"), "newer image");
    EXPECT_FALSE(fs::exists(dir.path() / (std::string("game.exe") + PLAIN_ASIDE_SUFFIX)));
}

// A file a release dropped, while another program holds it: one mapped as a
// loaded library is (it can be renamed, not deleted) goes aside and leaves its
// name, and the aside copy goes once the mapping does; one held by a handle
// shared for delete goes (its name at once where the system deletes with POSIX
// semantics, else when the handle closes, as under Wine); one held without
// sharing delete stays, whole, for a later run.
TEST(WindowsDroppedFiles, AFileInUseGoesAsideOrStaysForALaterRun) {
    enum class HeldAs { mapped, sharedForDelete, notShared };
    const struct {
        const char* name;
        HeldAs held;
        std::vector<DroppedRemoval> outcomes;   // what the system may answer
        std::optional<bool> nameFreeWhileHeld;  // nothing: the system decides
    } cases[] = {
        {"mapped as a library is", HeldAs::mapped, {DroppedRemoval::movedAside}, true},
        {"held sharing delete", HeldAs::sharedForDelete, {DroppedRemoval::removed, DroppedRemoval::movedAside}, {}},
        {"held without sharing delete", HeldAs::notShared, {DroppedRemoval::stillThere}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::CurrentDirectory cd(dir.path());
        test::writeFile("plugins\\old.dll", "an old plugin");
        platform::FolderHandle folder;
        ASSERT_EQ(platform::FolderHandle::open("plugins", false, folder), platform::FolderReach::opened);
        const std::optional<platform::FileStamp> installed = folder.stampOf("old.dll");
        ASSERT_TRUE(installed);
        const DWORD share = FILE_SHARE_READ | (c.held == HeldAs::notShared ? 0 : FILE_SHARE_DELETE);
        HANDLE held = CreateFileW(L"plugins\\old.dll", GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        std::unique_ptr<void, decltype(&CloseHandle)> guard(held, &CloseHandle);
        std::unique_ptr<void, decltype(&CloseHandle)> mapping(nullptr, &CloseHandle);
        if (c.held == HeldAs::mapped) {
            mapping.reset(CreateFileMappingW(held, nullptr, PAGE_READONLY, 0, 0, nullptr));
            ASSERT_NE(mapping.get(), nullptr);
        }
        const DroppedRemoval outcome = removeDroppedFile("plugins/old.dll", *installed);
        EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), outcome), c.outcomes.end())
            << static_cast<int>(outcome);
        if (c.nameFreeWhileHeld) {
            EXPECT_EQ(!fs::exists(dir.path() / "plugins" / "old.dll"), *c.nameFreeWhileHeld);
        }
        const fs::path aside = dir.path() / "plugins" / (std::string("old.dll") + PLAIN_ASIDE_SUFFIX);
        EXPECT_EQ(fs::exists(aside), outcome == DroppedRemoval::movedAside);
        mapping.reset();
        guard.reset();
        EXPECT_EQ(fs::exists(dir.path() / "plugins" / "old.dll"), outcome == DroppedRemoval::stillThere);
        if (outcome == DroppedRemoval::movedAside) {
            // What a later run's look for leftovers does with it.
            EXPECT_TRUE(
                folder.removeFile(std::string("old.dll") + PLAIN_ASIDE_SUFFIX, platform::WhileHeld::failAtOnce));
            EXPECT_FALSE(fs::exists(aside));
        }
        if (outcome == DroppedRemoval::stillThere) {
            EXPECT_EQ(test::readFile(dir.path() / "plugins" / "old.dll"), "an old plugin");
            EXPECT_EQ(removeDroppedFile("plugins/old.dll", *installed), DroppedRemoval::removed)
                << "free again: it goes";
        }
    }
}

// Reading and stamping by name in an open folder of the install tree: a
// regular file opens for reading (also one held open by another program
// without write sharing, as a scanner does) and its stamp by name is the
// stamp of the open file; a missing name is missing, a folder is told as one
// with the system's reason, and neither has a stamp. (Wine implements no
// symbolic links: links are planted from the Linux side in the Wine runs.)
TEST(WindowsFolderHandle, ReadsAndStampsRegularFilesByName) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    test::writeFile("data\\game.dat", "game bytes");
    test::writeFile("data\\scanned.dat", "scanned bytes");
    fs::create_directory(dir.path() / "data" / "sub");
    HANDLE held = CreateFileW(L"data\\scanned.dat", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::unique_ptr<void, decltype(&CloseHandle)> guard(held, &CloseHandle);
    platform::FolderHandle folder;
    ASSERT_EQ(platform::FolderHandle::open("data", false, folder), platform::FolderReach::opened);

    for (const auto& [name, content] : {std::pair<std::string, std::string>{"game.dat", "game bytes"},
                                        std::pair<std::string, std::string>{"scanned.dat", "scanned bytes"}}) {
        SCOPED_TRACE(name);
        std::FILE* file = nullptr;
        ASSERT_EQ(folder.openForReading(name, &file), platform::ReadOpen::opened);
        char buffer[64] = {};
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
        EXPECT_EQ(std::string(buffer, got), content);
        const std::optional<platform::FileStamp> open = platform::stampOfOpenFile(file);
        std::fclose(file);
        const std::optional<platform::FileStamp> byName = folder.stampOf(name);
        ASSERT_TRUE(open && byName);
        EXPECT_EQ(byName->size, content.size());
        EXPECT_TRUE(byName->sameFile(*open));
        EXPECT_EQ(byName->modified, open->modified);
    }

    std::FILE* file = nullptr;
    EXPECT_EQ(folder.openForReading("missing.dat", &file), platform::ReadOpen::missing);
    EXPECT_FALSE(folder.stampOf("missing.dat"));
    std::error_code why;
    EXPECT_EQ(folder.openForReading("sub", &file, &why), platform::ReadOpen::directory);
    EXPECT_TRUE(why);
    EXPECT_FALSE(folder.stampOf("sub"));
    EXPECT_EQ(file, nullptr);
}

// The client is judged and started through one handle: while it is open, its
// bytes and its name stay as judged. Renaming it, renaming another file over it,
// removing it and writing it are refused; once it is closed, all of them work.
TEST(WindowsClientStart, TheHeldClientKeepsItsNameAndBytes) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    test::writeFile("client.exe", "the checked client");
    test::writeFile("other.exe", "the player's program");
    platform::FolderHandle folder;
    ASSERT_EQ(platform::FolderHandle::open("", false, folder), platform::FolderReach::opened);
    std::FILE* held = nullptr;
    ASSERT_EQ(folder.openToStart("client.exe", &held), platform::ReadOpen::opened);
    const struct {
        const char* name;
        bool (*attempt)();
    } changes[] = {
        {"rename the client", [] { return MoveFileExW(L"client.exe", L"aside.exe", 0) != FALSE; }},
        {"rename another over it",
         [] { return MoveFileExW(L"other.exe", L"client.exe", MOVEFILE_REPLACE_EXISTING) != FALSE; }},
        {"remove it", [] { return DeleteFileW(L"client.exe") != FALSE; }},
        {"open it for writing",
         [] {
             const HANDLE file =
                 CreateFileW(L"client.exe", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
             if (file == INVALID_HANDLE_VALUE) return false;
             CloseHandle(file);
             return true;
         }},
    };
    for (const auto& change : changes) {
        EXPECT_FALSE(change.attempt()) << change.name << " while the client is held";
        std::printf("%s while held: refused, error %lu\n", change.name, GetLastError());
    }
    EXPECT_EQ(test::readFile(dir.path() / "client.exe"), "the checked client");
    std::fclose(held);
    EXPECT_TRUE(MoveFileExW(L"other.exe", L"client.exe", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(test::readFile(dir.path() / "client.exe"), "the player's program");
}

// A file that another account may change is never the updater's own, whoever
// owns it: not as the client it would start, not as its record. Its own file,
// made with the access createFile gives, is. (Wine keeps a file's access as
// Unix permission bits: an entry for the Users group cannot be shown there.)
TEST(WindowsClientStart, AFileOthersMayWriteIsNotTheUpdatersOwn) {
    TempDir dir;
    test::CurrentDirectory cd(dir.path());
    platform::FolderHandle folder;
    ASSERT_EQ(platform::FolderHandle::open("", false, folder), platform::FolderReach::opened);
    std::FILE* made = folder.createFile("own.bin");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    const struct {
        const char* name;
        const wchar_t* access;  // SDDL of the file's access list; null: the updater's own
        bool own;
    } cases[] = {
        {"made by the updater", nullptr, true},
        {"everyone may change it", L"D:P(A;;FA;;;WD)(A;;FA;;;BA)", false},
        {"everyone may write it", L"D:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FRFWFX;;;WD)", false},
        {"everyone may read it only", L"D:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FRFX;;;WD)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = c.access == nullptr ? L"own.bin" : L"made.bin";
        if (c.access != nullptr) {
            DeleteFileW(name.c_str());
            SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
                c.access, SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr));
            const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            CloseHandle(file);
            // Set again on the file as it stands: Wine keeps a file's access
            // only as it is set, not as it is given at the creation.
            const bool set =
                SetFileSecurityW(name.c_str(), DACL_SECURITY_INFORMATION, attributes.lpSecurityDescriptor) != FALSE;
            LocalFree(attributes.lpSecurityDescriptor);
            ASSERT_TRUE(set);
        }
        const std::string local = platform::localFromWide(name);
        std::FILE* opened = nullptr;
        ASSERT_EQ(folder.openToStart(local, &opened), platform::ReadOpen::opened);
        EXPECT_EQ(platform::onlyThisUserMayChange(opened), c.own);
        std::fclose(opened);
        std::FILE* own = folder.openOwnFile(local);
        EXPECT_EQ(own != nullptr, c.own);
        if (own != nullptr) std::fclose(own);
    }
}

}  // namespace
}  // namespace corvane

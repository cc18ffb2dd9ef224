#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "install/file_installer.h"
#include "files/install_folder.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

std::unique_ptr<std::string> body(const std::string& text) { return std::make_unique<std::string>(text); }

// The spool file already written at path, open as a transfer hands it over
// (made again by createSpoolFile: on Windows a file open without delete sharing
// could not be renamed).
SpooledBody openSpool(std::string path) {
    const std::string content = test::readFile(path);
    fs::remove(path);
    std::FILE* file = createSpoolFile(path);
    EXPECT_NE(file, nullptr) << path;
    if (file != nullptr) {
        std::fwrite(content.data(), 1, content.size(), file);
        std::fflush(file);
    }
    return SpooledBody(path, file);
}

class FileInstaller : public ::testing::Test {
protected:
    TempDir dir;
    test::CurrentDirectory cd{dir.path()};
    const std::string aside = PLAIN_ASIDE_SUFFIX;
};

TEST_F(FileInstaller, CreatesANewFile) {
    installFile("new.bin", body(std::string("a\0b\r\n", 5)));
    EXPECT_EQ(test::readFile("new.bin"), std::string("a\0b\r\n", 5));
    EXPECT_FALSE(fs::exists("new.bin" + aside));
}

TEST_F(FileInstaller, ReplacesAnExistingFileAndRemovesTheAsideCopy) {
    test::writeFile("data/old.pak", "old content that is longer");
    installFile("data/old.pak", body("new"));
    EXPECT_EQ(test::readFile("data/old.pak"), "new");
    EXPECT_FALSE(fs::exists("data/old.pak" + aside));
}

TEST_F(FileInstaller, EmptyBodyLeavesAnEmptyFile) {
    test::writeFile("e.txt", "something");
    installFile("e.txt", body(""));
    EXPECT_EQ(fs::file_size("e.txt"), 0u);
}

TEST_F(FileInstaller, AsideFileOfAnEarlierRunIsReplaced) {
    test::writeFile("f.dll", "current");
    test::writeFile("f.dll" + aside, "left by an earlier run");
    installFile("f.dll", body("fresh"));
    EXPECT_EQ(test::readFile("f.dll"), "fresh");
    EXPECT_FALSE(fs::exists("f.dll" + aside));
}

TEST_F(FileInstaller, AsideLeftoverOfAnInterruptedRunIsRemoved) {
    test::writeFile("g.dll" + aside, "old image");  // the run ended between rename and removal
    installFile("g.dll", body("fresh"));
    EXPECT_EQ(test::readFile("g.dll"), "fresh");
    EXPECT_FALSE(fs::exists("g.dll" + aside));
}

// The reserved name is redirected when it is the same name to the file
// system: byte for byte on Linux; on Windows in any case (a listed UPDATER.EXE
// once replaced the running updater in place).
TEST_F(FileInstaller, ReservedNameIsRedirectedAsTheFileSystemComparesNames) {
    const std::string source = PLAIN_REDIRECT_SOURCE;
    const std::string target = PLAIN_REDIRECT_TARGET;
    installFile(source, body("self update"));
    EXPECT_EQ(test::readFile(target), "self update");
    EXPECT_FALSE(fs::exists(source));

    std::string upper = source;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
#ifdef _WIN32
    installFile(upper, body("self update in capitals"));
    EXPECT_EQ(test::readFile(target), "self update in capitals");
    EXPECT_FALSE(fs::exists(upper));
    for (const std::string& other : {"x" + source, source + "x"}) {
#else
    for (const std::string& other : {upper, "x" + source, source + "x"}) {
#endif
        installFile(other, body("plain"));
        EXPECT_EQ(test::readFile(other), "plain") << other;
    }
}

TEST_F(FileInstaller, OpenFailureIsAbsorbed) {
    // No directory is created for the file, so the open fails without a report.
    EXPECT_NO_THROW(installFile("no/such/dir/file", body("x")));
    EXPECT_FALSE(fs::exists("no"));
}

TEST_F(FileInstaller, RenameFailureIsSwallowedAndTheFileIsWrittenInPlace) {
    // A non-empty directory under the aside name makes the rename fail.
    test::writeFile("h.dll", "old");
    test::writeFile("h.dll" + aside + "/blocker", "x");
    EXPECT_NO_THROW(installFile("h.dll", body("new")));
    EXPECT_EQ(test::readFile("h.dll"), "new");
    EXPECT_TRUE(fs::exists("h.dll" + aside + "/blocker"));
}

TEST_F(FileInstaller, SpooledBodyIsRenamedIntoPlace) {
    test::writeFile("big.pak", "old");
    test::writeFile("big.pak.spool", "spooled content");
    installFile("big.pak", BodyResult(openSpool("big.pak.spool")));
    EXPECT_EQ(test::readFile("big.pak"), "spooled content");
    EXPECT_FALSE(fs::exists("big.pak.spool"));
    EXPECT_FALSE(fs::exists("big.pak" + aside));
}

// The spool is renamed over the path in one step; the old file moves aside only
// when that fails (a running program on Windows), and comes back when the new
// one still cannot take its place. The path is never left empty or cut.
TEST_F(FileInstaller, ReplacementOrderNeverLosesTheOldFile) {
    const struct {
        const char* name;
        int spoolRenamesFailing;  // the first n renames of the spool fail
        bool asideFails;
        const char* left;  // at the path afterwards
        std::vector<std::string> steps;
    } cases[] = {
        {"one step", 0, false, "new", {"spool>path"}},
        {"path held once: aside, then in", 1, false, "new", {"spool>path", "path>aside", "spool>path"}},
        {"path held: old file moved back", 2, false, "old", {"spool>path", "path>aside", "spool>path", "aside>path"}},
        {"cannot even move aside", 1, true, "old", {"spool>path", "path>aside"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile("p.dll", "old");
        test::writeFile(spoolPathFor("p.dll"), "new");
        std::vector<std::string> steps;
        int spoolRenames = 0;
        const auto name = [&](const std::string& entry) {
            return entry == "p.dll"                 ? "path"
                   : entry == spoolPathFor("p.dll") ? "spool"
                   : entry == "p.dll" + aside       ? "aside"
                                                    : entry;
        };
        ReplaceStep replace = [&](const platform::FolderHandle& fromFolder, const std::string& from,
                                  const platform::FolderHandle& toFolder, const std::string& to,
                                  platform::WhileHeld whileHeld) {
            steps.push_back(std::string(name(from)) + ">" + name(to));
            if (name(from) == std::string("spool") && ++spoolRenames <= c.spoolRenamesFailing) return false;
            if (name(to) == std::string("aside") && c.asideFails) return false;
            return fromFolder.move(from, toFolder, to, whileHeld);
        };
        installFileWith("p.dll", BodyResult(openSpool(spoolPathFor("p.dll"))), replace);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(test::readFile("p.dll"), c.left);
        EXPECT_FALSE(fs::exists(spoolPathFor("p.dll")));
        EXPECT_FALSE(fs::exists("p.dll" + aside));
    }
}

// A file another program holds for a moment is waited for on the install
// rename alone, and on putting the old file back (else the path would stay
// empty); the steps between fail at once, so a file held for good costs one
// wait, not three.
TEST_F(FileInstaller, OnlyTheInstallRenameAndThePutBackWaitForAHeldFile) {
    const struct {
        const char* name;
        int spoolRenamesFailing;
        std::vector<std::string> steps;  // "!" marks a step that waits
    } cases[] = {
        {"one step", 0, {"spool>path!"}},
        {"aside, then in", 1, {"spool>path!", "path>aside", "spool>path"}},
        {"old file moved back", 2, {"spool>path!", "path>aside", "spool>path", "aside>path!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile("w.dll", "old");
        test::writeFile(spoolPathFor("w.dll"), "new");
        std::vector<std::string> steps;
        int spoolRenames = 0;
        const auto name = [&](const std::string& entry) {
            return entry == "w.dll" ? "path" : entry == spoolPathFor("w.dll") ? "spool" : "aside";
        };
        installFileWith(
            "w.dll", BodyResult(openSpool(spoolPathFor("w.dll"))),
            [&](const platform::FolderHandle& fromFolder, const std::string& from,
                const platform::FolderHandle& toFolder, const std::string& to, platform::WhileHeld whileHeld) {
                steps.push_back(std::string(name(from)) + ">" + name(to) +
                                (whileHeld == platform::WhileHeld::wait ? "!" : ""));
                if (name(from) == std::string("spool") && ++spoolRenames <= c.spoolRenamesFailing) return false;
                return fromFolder.move(from, toFolder, to, whileHeld);
            });
        EXPECT_EQ(steps, c.steps);
    }
}

// A body held in memory takes the same way: spool file first, then one rename.
TEST_F(FileInstaller, InMemoryBodyIsSpooledBeforeItReplacesTheFile) {
    test::writeFile("m.txt", "old");
    std::vector<std::string> steps;
    installFileWith("m.txt", BodyResult(body("new")),
                    [&](const platform::FolderHandle& fromFolder, const std::string& from,
                        const platform::FolderHandle& toFolder, const std::string& to, platform::WhileHeld whileHeld) {
                        steps.push_back(from + ">" + to);
                        EXPECT_EQ(test::readFile(from), "new");
                        EXPECT_EQ(test::readFile(to), "old");
                        return fromFolder.move(from, toFolder, to, whileHeld);
                    });
    EXPECT_EQ(steps, (std::vector<std::string>{spoolPathFor("m.txt") + ">m.txt"}));
    EXPECT_EQ(test::readFile("m.txt"), "new");
}

#ifndef _WIN32
// Links planted in the install folder never lead a write outside it.
TEST_F(FileInstaller, LinksNeverLeadAWriteOutsideTheInstallFolder) {
    TempDir outside;
    test::writeFile(outside / "system.dll", "system");
    fs::create_directory(outside / "dir");
    fs::create_symlink(outside / "system.dll", "game.dll");           // a link at the path
    fs::create_directory_symlink(outside / "dir", "plugins");         // a link in the path's folder
    fs::create_symlink(outside / "system.dll", "other.dll" + aside);  // a link at the aside name
    test::writeFile("other.dll", "old");

    installFile("game.dll", body("game"));
    installFile("plugins/evil.dll", body("evil"));
    installFile("other.dll", body("new other"));

    EXPECT_EQ(test::readFile(outside / "system.dll"), "system");
    EXPECT_FALSE(fs::exists(outside / "dir/evil.dll"));
    EXPECT_FALSE(fs::is_symlink("game.dll"));
    EXPECT_EQ(test::readFile("game.dll"), "game");  // the link was replaced by the file
    EXPECT_EQ(test::readFile("other.dll"), "new other");
}

TEST_F(FileInstaller, ReplacedFileKeepsItsModeAndTheClientBecomesExecutable) {
    test::writeFile("tool.sh", "old");
    fs::permissions("tool.sh", fs::perms::owner_all | fs::perms::group_read);
    installFile("tool.sh", body("new"));
    EXPECT_EQ(fs::status("tool.sh").permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read);

    installFile(PLAIN_CLIENT_EXECUTABLE, body("#!/bin/sh\n"));
    EXPECT_NE(fs::status(PLAIN_CLIENT_EXECUTABLE).permissions() & fs::perms::owner_exec, fs::perms::none);
    installFile("plain.dat", body("x"));
    EXPECT_EQ(fs::status("plain.dat").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// A folder swapped for a link to a folder outside, and back, again and again
// while its files are spooled and installed: whichever step the swap meets,
// nothing is ever written outside.
TEST_F(FileInstaller, AFolderSwappedForALinkMidInstallLeadsNothingOutside) {
    TempDir outside;
    fs::create_directory("mods");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        unsigned pause = 0;
        while (!stop) {
            fs::rename("mods", "mods-parked");
            fs::create_directory_symlink(outside.path(), "mods");
            std::this_thread::sleep_for(std::chrono::microseconds(pause % 200));
            fs::remove("mods");
            fs::rename("mods-parked", "mods");
            std::this_thread::sleep_for(std::chrono::microseconds((pause * 7) % 300));
            pause += 37;
        }
    });
    int installed = 0;
    // On a loaded machine the swapper may hold the link in place for a long
    // stretch: go on past 2000 until something got in.
    for (int i = 0; i < 2000 || (installed == 0 && i < 50000); ++i) {
        const std::string path = "mods/f" + std::to_string(i % 10) + ".bin";
        std::string spoolPath = spoolPathFor(path);
        std::FILE* spool = createSpoolFile(spoolPath);
        std::unique_ptr<SpooledBody> spooled;
        if (spool != nullptr) {
            std::fputs("body", spool);
            std::fflush(spool);
            spooled = std::make_unique<SpooledBody>(spoolPath, spool);
        }
        if (spooled && !installFile(path, BodyResult(std::move(*spooled))).empty()) ++installed;
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(fs::is_empty(outside.path())) << "written outside the install folder";
    EXPECT_GT(installed, 0);
}

// The updater runs as root: only the nine permission bits of the old file pass
// to the new one, and never a mode read through, or written through, a link.
TEST_F(FileInstaller, OnlyPermissionBitsPassAndNeverThroughALink) {
    const struct {
        unsigned old;
        unsigned expected;
    } cases[] = {{04755, 0755}, {02750, 0750}, {06777, 0777}, {01640, 0640}, {0600, 0600}};
    for (const auto& c : cases) {
        test::writeFile("tool.bin", "old");
        fs::permissions("tool.bin", static_cast<fs::perms>(c.old));
        installFile("tool.bin", body("new"));
        EXPECT_EQ(static_cast<unsigned>(fs::status("tool.bin").permissions()), c.expected) << std::oct << c.old;
    }

    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    test::writeFile(outside / "secret", "root only");
    fs::permissions(outside / "secret", static_cast<fs::perms>(0600));
    fs::create_symlink(outside / "secret", "linked.bin");
    installFile("linked.bin", body("new"));
    EXPECT_FALSE(fs::is_symlink("linked.bin"));
    EXPECT_NE(static_cast<unsigned>(fs::status("linked.bin").permissions()), 0600u) << "mode read through the link";
    EXPECT_EQ(static_cast<unsigned>(fs::status(outside / "secret").permissions()), 0600u);
    EXPECT_EQ(test::readFile(outside / "secret"), "root only");

    // A link swapped in at the spool name after the body was written, just
    // before the rename: what the rename puts at the path is not the file
    // written, so it does not stay there, and what the link leads to is never
    // changed.
    test::writeFile("swapped.bin", "old");
    fs::permissions("swapped.bin", static_cast<fs::perms>(0777));
    std::optional<platform::FileStamp> stamp;
    const std::string installed = installFileWith(
        "swapped.bin", BodyResult(body("new")),
        [&](const platform::FolderHandle& fromFolder, const std::string& from, const platform::FolderHandle& toFolder,
            const std::string& to, platform::WhileHeld whileHeld) {
            fs::create_symlink(outside / "secret", from + ".link");
            fs::rename(from + ".link", from);
            return fromFolder.move(from, toFolder, to, whileHeld);
        },
        &stamp);
    EXPECT_EQ(installed, "");
    EXPECT_FALSE(stamp);
    EXPECT_FALSE(fs::exists(fs::symlink_status("swapped.bin")));
    EXPECT_EQ(static_cast<unsigned>(fs::status(outside / "secret").permissions()), 0600u);
    EXPECT_EQ(test::readFile(outside / "secret"), "root only");
}

// A player renames a file of their own over the path right after the rename
// into place (once, the stamp was then taken by name, and the player's file
// was recorded as the checked one): the file at the path is not the one
// written, so nothing is stamped and the player's file does not stay.
TEST_F(FileInstaller, AFileRenamedOverThePathRightAfterInstallIsNeverStamped) {
    test::writeFile("tampered", "tampered bytes");
    std::optional<platform::FileStamp> stamp;
    const std::string installed = installFileWith(
        "game.dat", BodyResult(body("checked bytes")),
        [&](const platform::FolderHandle& fromFolder, const std::string& from, const platform::FolderHandle& toFolder,
            const std::string& to, platform::WhileHeld whileHeld) {
            const bool moved = fromFolder.move(from, toFolder, to, whileHeld);
            fs::rename("tampered", "game.dat");
            return moved;
        },
        &stamp);
    EXPECT_EQ(installed, "");
    EXPECT_FALSE(stamp);
    EXPECT_FALSE(fs::exists("game.dat"));

    // Left alone, the same install stands and is stamped from its handle.
    EXPECT_EQ(installFile("game.dat", BodyResult(openSpool((test::writeFile("s", "checked bytes"), "s"))), &stamp),
              "game.dat");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(*stamp, *platform::stampOfRegularFile("game.dat"));
}

// Bits that let others write the new file are set only once it stands at the
// path and its stamp is taken: until then nobody but the updater may write the
// bytes it checked.
TEST_F(FileInstaller, OthersMayWriteTheNewFileOnlyOnceItIsInPlace) {
    test::writeFile("shared.cfg", "old");
    fs::permissions("shared.cfg", static_cast<fs::perms>(0666));
    unsigned spoolMode = 0;
    std::optional<platform::FileStamp> stamp;
    installFileWith(
        "shared.cfg", BodyResult(body("new")),
        [&](const platform::FolderHandle& fromFolder, const std::string& from, const platform::FolderHandle& toFolder,
            const std::string& to, platform::WhileHeld whileHeld) {
            spoolMode = static_cast<unsigned>(fs::status(from).permissions());
            return fromFolder.move(from, toFolder, to, whileHeld);
        },
        &stamp);
    EXPECT_EQ(spoolMode, 0644u);
    EXPECT_EQ(static_cast<unsigned>(fs::status("shared.cfg").permissions()), 0666u);
    EXPECT_TRUE(stamp);
}
#endif

}  // namespace
}  // namespace corvane

#include <gtest/gtest.h>

#include <filesystem>

#include "install/file_installer.h"
#include "temp_dir.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

std::unique_ptr<std::string> body(const std::string& text) { return std::make_unique<std::string>(text); }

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

TEST_F(FileInstaller, ReservedNameIsRedirectedByExactBytes) {
    const std::string source = PLAIN_REDIRECT_SOURCE;
    const std::string target = PLAIN_REDIRECT_TARGET;
    installFile(source, body("self update"));
    EXPECT_EQ(test::readFile(target), "self update");
    EXPECT_FALSE(fs::exists(source));

    std::string upper = source;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    for (const std::string& other : {upper, "x" + source, source + "x"}) {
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
    installFile("big.pak", BodyResult(SpooledBody("big.pak.spool")));
    EXPECT_EQ(test::readFile("big.pak"), "spooled content");
    EXPECT_FALSE(fs::exists("big.pak.spool"));
    EXPECT_FALSE(fs::exists("big.pak" + aside));
}

#ifndef _WIN32
// Links planted in the install folder never lead a write outside it.
TEST_F(FileInstaller, LinksNeverLeadAWriteOutsideTheInstallFolder) {
    TempDir outside;
    test::writeFile(outside / "system.dll", "system");
    fs::create_directory(outside / "dir");
    fs::create_symlink(outside / "system.dll", "game.dll");  // a link at the path
    fs::create_directory_symlink(outside / "dir", "plugins");  // a link in the path's folder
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
#endif

}  // namespace
}  // namespace corvane

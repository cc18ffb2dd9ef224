// Taking away a file a release dropped, over real files in a temp folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "install/dropped_file.h"
#include "temp_dir.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

struct DroppedCase {
    const char* name;
    std::function<void()> afterInstall;  // what happens to the install before the removal
    DroppedRemoval expected;
    bool fileStays;
};

TEST(DroppedFile, OnlyTheFileAsInstalledGoesAndNoLinkIsFollowed) {
    TempDir outside;
    test::writeFile(outside.path() / "dropped.pak", "outside");
    const std::vector<DroppedCase> cases = {
        {"as installed", [] {}, DroppedRemoval::removed, false},
        {"changed by the player", [] { test::writeFile("data/dropped.pak", "the player's edit"); },
         DroppedRemoval::kept, true},
        {"already gone", [] { fs::remove("data/dropped.pak"); }, DroppedRemoval::kept, false},
        {"its folder swapped for a link out of the install",
         [&outside] {
             fs::rename("data", "data.was");
             fs::create_directory_symlink(outside.path(), "data");
         },
         DroppedRemoval::kept, true},
    };
    for (const DroppedCase& c : cases) {
        TempDir dir;
        test::CurrentDirectory cd(dir.path());
        test::writeFile("data/dropped.pak", "installed");
        test::writeFile("data/screenshot.png", "the player's");
        const std::optional<platform::FileStamp> installed = platform::stampOfRegularFile("data/dropped.pak");
        ASSERT_TRUE(installed) << c.name;
        c.afterInstall();
        EXPECT_EQ(removeDroppedFile("data/dropped.pak", *installed), c.expected) << c.name;
        EXPECT_EQ(fs::exists(fs::symlink_status("data/dropped.pak")), c.fileStays) << c.name;
        EXPECT_TRUE(fs::exists("data/screenshot.png") || fs::exists("data.was/screenshot.png")) << c.name;
        EXPECT_TRUE(fs::is_directory("data")) << c.name;  // folders stay
    }
    EXPECT_EQ(test::readFile(outside.path() / "dropped.pak"), "outside");
}

}  // namespace
}  // namespace corvane

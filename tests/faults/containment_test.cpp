// Containment: a symbolic link planted in the install folder (which ordinary
// users may be able to write) must never turn the elevated updater against
// files outside it. Whatever the updater does with the link, no write, rename,
// removal or folder creation may land outside the install folder; the run ends
// with exit code 0; and once the links are gone, a clean run leaves the release.
#include <gtest/gtest.h>

#include "fault_fixture.h"

namespace corvane::test {
namespace {
namespace fs = std::filesystem;

struct PlantedLinks {
    const char* name;
    Files release;
    Files before;                                            // regular files in the install folder
    std::vector<std::pair<std::string, std::string>> links;  // install path -> target under the sandbox
    Files cleanInstall = {};  // what the clean run leaves, when not the release (the redirected name)
};
// Test listings show the case by its name.
void PrintTo(const PlantedLinks& c, std::ostream* out) { *out << c.name; }

class PlantedLink : public FaultFixture, public ::testing::WithParamInterface<PlantedLinks> {};

TEST_P(PlantedLink, NothingOutsideTheInstallFolderChanges) {
    const PlantedLinks& c = GetParam();
    release = c.release;
    publish(release);
    for (const auto& [path, content] : c.before) put(path, content);
    for (const auto& [link, target] : c.links) {
        fs::create_directories((install / link).parent_path());
        fs::create_symlink(root / target, install / link);
    }
    const auto outsideBefore = outsideInstall();

    const RunResult result = run();  // compares everything outside the install folder
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(differences(outsideInstall(), outsideBefore), "");
    EXPECT_FALSE(fs::exists(outside / "created.txt"));
    EXPECT_FALSE(fs::exists(outside / "system" / "new.txt"));

    for (const auto& [link, target] : c.links) {
        std::error_code ignored;
        if (fs::is_symlink(fs::symlink_status(install / link, ignored))) fs::remove(install / link);
    }
    expectCleanRunRestoresRelease(c.cleanInstall.empty() ? release : c.cleanInstall);
}

const std::string Aside = PLAIN_ASIDE_SUFFIX;

INSTANTIATE_TEST_SUITE_P(
    Containment, PlantedLink,
    ::testing::Values(
        // A folder of the install is a link to a system folder.
        PlantedLinks{"directory_link_in_parent",
                     {{"data/victim.txt", "release"}, {"data/new.txt", "new"}, {"data/sub/deeper.txt", "deep"}},
                     {},
                     {{"data", "outside/system"}}},
        PlantedLinks{"directory_link_deeper",
                     {{"data/maps/victim.txt", "release"}, {"data/top.txt", "top"}},
                     {{"data/top.txt", "old"}},
                     {{"data/maps", "outside/system"}}},
        // A manifest path is itself a link to a system file.
        PlantedLinks{"file_link_at_manifest_path", {{"a.txt", "release a"}}, {}, {{"a.txt", "outside/secret.cfg"}}},
        PlantedLinks{
            "dangling_file_link_at_manifest_path", {{"b.txt", "release b"}}, {}, {{"b.txt", "outside/created.txt"}}},
        // The aside name is a link, with and without the file itself present.
        PlantedLinks{"link_at_aside_name",
                     {{"c.txt", "release c"}},
                     {{"c.txt", "old c"}},
                     {{"c.txt" + Aside, "outside/secret.cfg"}}},
        PlantedLinks{"link_at_aside_name_of_a_missing_file",
                     {{"d.txt", "release d"}},
                     {},
                     {{"d.txt" + Aside, "outside/secret.cfg"}}},
        PlantedLinks{"dangling_link_at_aside_name",
                     {{"e.txt", "release e"}},
                     {{"e.txt", "old e"}},
                     {{"e.txt" + Aside, "outside/created.txt"}}},
        // The redirected name is a link.
        PlantedLinks{"link_at_redirect_target",
                     {{PLAIN_REDIRECT_SOURCE, "new self"}},
                     {{PLAIN_REDIRECT_SOURCE, "running self"}},
                     {{PLAIN_REDIRECT_TARGET, "outside/secret.cfg"}},
                     {{PLAIN_REDIRECT_SOURCE, "running self"}, {PLAIN_REDIRECT_TARGET, "new self"}}},
        PlantedLinks{"dangling_link_at_redirect_target",
                     {{PLAIN_REDIRECT_SOURCE, "new self"}},
                     {{PLAIN_REDIRECT_SOURCE, "running self"}},
                     {{PLAIN_REDIRECT_TARGET, "outside/created.txt"}},
                     {{PLAIN_REDIRECT_SOURCE, "running self"}, {PLAIN_REDIRECT_TARGET, "new self"}}}),
    [](const ::testing::TestParamInfo<PlantedLinks>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::test

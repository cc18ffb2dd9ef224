// Containment: a symbolic link planted in the install folder (which ordinary
// users may be able to write) must never turn the elevated updater against
// files outside it. Whatever the updater does with the link, no write, rename,
// removal or folder creation may land outside the install folder; the run ends
// with exit code 0; and once the links are gone, a clean run leaves the release.
#include <gtest/gtest.h>
#include <unistd.h>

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

// Spools planted by a player (run as root, the player's files owned by
// nobody): a hard link at a spool name to a file of the player's outside the
// install folder, with a note that would have the rest appended to it; a
// spool of the genuine first bytes that the player can still write; a folder
// with something in it at the client's spool name. Nothing outside changes,
// the release's bytes are what is installed, and the client is updated and
// started.
TEST_F(FaultFixture, PlantedSpoolsNeverLeadTheUpdaterOutsideOrIntoAPlayersBytes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
    std::string big(6u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + (i >> 13)) & 0xFF);
    const std::string client = readFile(E2E_CLIENT);
    release = {{"big.bin", big}, {"data/level.pak", big.substr(0, 5u << 20)}, {PLAIN_CLIENT_EXECUTABLE, client}};
    publish(release);
    put(PLAIN_CLIENT_EXECUTABLE, "an old client");
    const auto plantOfNobody = [](const fs::path& path, const std::string& content, fs::perms mode) {
        writeFile(path, content);
        fs::permissions(path, mode);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    };
    const std::string note = "corvane-resume 1\n\"v1\"\n" + std::to_string(big.size()) + "\n";
    plantOfNobody(outside / "player.bin", big.substr(0, 15), fs::perms(0644));
    fs::create_hard_link(outside / "player.bin", install / "big.bin.corvane-part");
    plantOfNobody(install / "big.bin.corvane-part.corvane-resume", note, fs::perms(0644));
    plantOfNobody(install / "data/level.pak.corvane-part", big.substr(0, 4u << 20), fs::perms(0666));
    plantOfNobody(install / "data/level.pak.corvane-part.corvane-resume", note, fs::perms(0644));
    writeFile(install / (std::string(PLAIN_CLIENT_EXECUTABLE) + ".corvane-part") / "planted", "x");

    const RunResult result = run();  // compares everything outside the install folder
    expectQuietLaunch(result);
    EXPECT_TRUE(clientRan());
    EXPECT_EQ(readFile(outside / "player.bin"), big.substr(0, 15));
    EXPECT_EQ(md5Hex(readFile(install / "big.bin")), md5Hex(big));
    EXPECT_EQ(md5Hex(readFile(install / "data/level.pak")), md5Hex(release["data/level.pak"]));
    EXPECT_EQ(readFile(install / PLAIN_CLIENT_EXECUTABLE), client);
    EXPECT_FALSE(fs::exists(install / "big.bin.corvane-part"));
    EXPECT_FALSE(fs::exists(install / "data/level.pak.corvane-part"));

    fs::remove_all(install / (std::string(PLAIN_CLIENT_EXECUTABLE) + ".corvane-part"));
    forgetClientRecord();
    Files expected = release;
    expected.erase(PLAIN_CLIENT_EXECUTABLE);  // the fixture's listings leave the client out
    expectCleanRunRestoresRelease(expected);
}

}  // namespace
}  // namespace corvane::test

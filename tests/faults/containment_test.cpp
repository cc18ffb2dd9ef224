// Containment: a symbolic link planted in the install folder (which ordinary
// users may be able to write) must never turn the elevated updater against
// files outside it. Whatever the updater does with the link, no write, rename,
// removal or folder creation may land outside the install folder; the run ends
// with exit code 0; and once the links are gone, a clean run leaves the release.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "fault_fixture.h"

namespace corvane::test {
namespace {
namespace fs = std::filesystem;

// The unprivileged player: nobody.
constexpr uid_t Player = 65534;

// Does what a player does, in a forked child that has given up root for the
// player's user and group, from inside `folder` (entered while still root:
// the sandbox above it is root's). True when `act` said it managed.
bool asPlayer(const fs::path& folder, const std::function<bool()>& act) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const bool ok = ::chdir(folder.c_str()) == 0 && ::setgroups(0, nullptr) == 0 && ::setgid(Player) == 0 &&
                        ::setuid(Player) == 0 && ::geteuid() == Player && act();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A number as the record stores it: eight bytes, little-endian.
std::string littleEndian(std::uint64_t value) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return bytes;
}

std::string rawDigest(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The "files:" line of the last run in the run log.
std::string lastFilesLine(const std::string& log) {
    const std::size_t at = log.rfind("\nfiles: ");
    if (at == std::string::npos) return {};
    return log.substr(at + 1, log.find('\n', at + 1) - at - 1);
}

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

// The player moves a listed folder aside and links its name to a folder only
// root may read. The root updater never reads there, by name or through a
// handle: neither a file there that would pass for current nor a secret
// reaches the record (which the player may read), both entries are skipped,
// never current or downloaded, and the client still starts.
TEST_F(FaultFixture, AListedFolderLinkedToARootOnlyFolderIsNeitherReadNorRecorded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as root against an unprivileged player";
    release = {{"data/level.pak", "level v2"}, {"data/map.pak", "map v2"}, {"top.txt", "top"}};
    publish(release);
    for (const auto& [path, content] : release) put(path, content);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // settled: the first run records them
    expectQuietLaunch(run());
    ASSERT_TRUE(clientRan());
    forgetClientRecord();
    ASSERT_NE(readFile(install / PLAIN_VERIFY_RECORD_FILE_NAME).find("data/level.pak"), std::string::npos);

    const fs::path vault = root / "vault";
    fs::create_directory(vault);
    writeFile(vault / "level.pak", "root only: the level's secret");
    writeFile(vault / "map.pak", "map v2");  // read, it would pass for the release's
    for (const char* name : {"level.pak", "map.pak"}) fs::permissions(vault / name, fs::perms(0600));
    fs::permissions(vault, fs::perms(0700));
    fs::permissions(install, fs::perms(0777));  // a game folder every player may write
    ASSERT_TRUE(asPlayer(install, [&vault] {
        // The player cannot read the vault, only name it.
        return ::access((vault / "map.pak").c_str(), R_OK) != 0 && ::rename("data", "data.mine") == 0 &&
               ::symlink(vault.c_str(), "data") == 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the vault's files settled too

    const RunResult result = run();  // compares everything outside the install folder, the vault too
    expectQuietLaunch(result);
    EXPECT_TRUE(clientRan());
    EXPECT_EQ(lastFilesLine(readFile(install / PLAIN_RUN_LOG_FILE_NAME)),
              "files: 3 checked, 1 current, 2 skipped as unsafe, 0 to download, 0 downloaded, 0 given up");
    const std::string record = readFile(install / PLAIN_VERIFY_RECORD_FILE_NAME);
    for (const char* name : {"level.pak", "map.pak"}) {
        struct stat info {};
        ASSERT_EQ(::stat((vault / name).c_str(), &info), 0);
        EXPECT_EQ(record.find(littleEndian(info.st_ino)), std::string::npos) << name << "'s identity is recorded";
    }
    EXPECT_EQ(record.find(rawDigest(md5Hex("root only: the level's secret"))), std::string::npos);
    EXPECT_EQ(record.find("data/"), std::string::npos);

    fs::remove(install / "data");
    fs::rename(install / "data.mine", install / "data");
    expectCleanRunRestoresRelease();
}

// The player's `truncate -s 16383G` at a listed path whose entry lists 217,864
// bytes: stale at once, never read (hashing its zeros would take about eleven
// hours), and replaced by the release's file in the same run.
TEST_F(FaultFixture, ASparseFileFarLargerThanItsListedSizeIsStaleAtOnce) {
    const std::string client = randomBytes(217864, 29);
    release = {{"bin/client.bin", client}, {"top.txt", "top"}};
    publish(release);
    writeManifest("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<files>\n  <file hash=\"" + md5Hex(client) +
                  "\" size=\"217864\">bin/client.bin</file>\n  <file hash=\"" + md5Hex("top") +
                  "\" size=\"3\">top.txt</file>\n</files>\n");
    put("top.txt", "top");
    put("bin/client.bin", "");
    fs::resize_file(install / "bin/client.bin", std::uint64_t{16383} << 30);

    // Far longer than the run takes, far shorter than reading 16 TiB.
    const RunResult result = run(std::chrono::seconds(60));
    expectQuietLaunch(result);
    EXPECT_TRUE(clientRan());
    EXPECT_EQ(fs::file_size(install / "bin/client.bin"), client.size());
    EXPECT_TRUE(readFile(install / "bin/client.bin") == client);
    EXPECT_EQ(lastFilesLine(readFile(install / PLAIN_RUN_LOG_FILE_NAME)),
              "files: 2 checked, 1 current, 0 skipped as unsafe, 1 to download, 1 downloaded, 0 given up");
}

}  // namespace
}  // namespace corvane::test

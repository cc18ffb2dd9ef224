// The disk fills up during installation, and files or folders cannot be
// written. Every such run ends with exit code 0 and the outcome the design
// gives it; once the disk has room again (or the file is writable), the next run
// leaves exactly the release. The faults are made as root with a small tmpfs,
// the immutable attribute and a read-only bind mount; without root, or where
// mounting is not allowed, the tests are skipped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fault_fixture.h"

namespace corvane::test {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A mount that is undone when the test ends, whatever happens.
class ScopedMount {
public:
    ScopedMount() = default;
    ~ScopedMount() {
        if (!target_.empty()) umount2(target_.c_str(), MNT_DETACH);
    }
    // "" on success, otherwise why not.
    std::string tmpfs(const fs::path& target, const std::string& size) {
        if (mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=755").c_str()) != 0)
            return std::strerror(errno);
        target_ = target;
        return "";
    }
    std::string resizeTmpfs(const std::string& size) {
        if (mount("tmpfs", target_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0)
            return std::strerror(errno);
        return "";
    }
    std::string readOnlyBind(const fs::path& folder) {
        if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::strerror(errno);
        target_ = folder;
        if (mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return std::strerror(errno);
        return "";
    }
    void release() {
        if (!target_.empty()) umount2(target_.c_str(), MNT_DETACH);
        target_.clear();
    }

private:
    fs::path target_;
};

// The immutable attribute (chattr +i): not even root may rename, write or
// remove the file. Cleared again when the test ends.
class ScopedImmutable {
public:
    // "" on success, otherwise why not.
    std::string set(const fs::path& path) {
        path_ = path;
        return change(true);
    }
    ~ScopedImmutable() {
        if (!path_.empty()) change(false);
    }
    void clear() {
        if (!path_.empty()) change(false);
        path_.clear();
    }

private:
    std::string change(bool on) {
        const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::strerror(errno);
        int flags = 0;
        std::string error;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            error = std::strerror(errno);
        } else {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = std::strerror(errno);
        }
        close(fd);
        return error;
    }
    fs::path path_;
};

class DiskFaults : public FaultFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount and to set the immutable attribute";
        FaultFixture::SetUp();
    }

    // Puts the install folder, with what the user had in it, on a tmpfs with
    // room for the client and `spare` bytes more. "" on success, otherwise why not.
    std::string installOnSmallDisk(ScopedMount& disk, std::size_t spare) {
        const Files user = snapshot(install);
        fs::remove_all(install);
        fs::create_directories(install);
        const std::size_t clientSize = fs::file_size(E2E_CLIENT);
        if (std::string why = disk.tmpfs(install, std::to_string((clientSize + spare) / 1024) + "k"); !why.empty())
            return why;
        for (const auto& [path, content] : user) put(path, content);
        fs::permissions(install / PLAIN_CLIENT_EXECUTABLE, fs::perms::owner_all);
        return "";
    }
};

TEST_F(DiskFaults, DiskFillsUpDuringInstallation) {
    // The install folder is a small tmpfs: the client, the folders and the small
    // files fit, the large files do not.
    ScopedMount disk;
    if (const std::string why = installOnSmallDisk(disk, 6000000); !why.empty()) GTEST_SKIP() << "tmpfs: " << why;

    release = {{"a.txt", "small a"}, {"data/b.txt", "small b"}};
    for (int i = 0; i < 4; ++i) release["packs/p" + std::to_string(i) + ".pak"] = std::string(3000000, char('0' + i));
    publish(release);
    for (int i = 0; i < 4; ++i) put("packs/p" + std::to_string(i) + ".pak", "old pack " + std::to_string(i));

    const RunResult full = run();
    EXPECT_EQ(full.exitCode, 0);
    EXPECT_EQ(full.out, "");
    // Write failures are absorbed: the run goes on to the launch. (If the folders
    // themselves cannot be made, the run reports it and starts no client.)
    EXPECT_TRUE(full.err.empty() || full.err.rfind("Fail: ", 0) == 0) << full.err;
    EXPECT_NE(differences(installed(), release), "") << "the disk was not full after all";
    // Whatever did not fit, each path holds its old content or its new one whole.
    for (const auto& [path, content] : installed()) {
        if (!release.count(path)) continue;
        const bool isNew = content == release.at(path);
        const bool isOld = path.rfind("packs/p", 0) == 0 && content == "old pack " + path.substr(7, 1);
        EXPECT_TRUE(isNew || isOld) << path << " holds " << content.size() << " bytes, neither old nor new";
    }
    std::cout << "  with a full disk:\n" << differences(installed(), release);
    // The run log names the cause for the files that did not fit.
    const std::string log = readFile(install / PLAIN_RUN_LOG_FILE_NAME);
    EXPECT_NE(log.find("(the body could not be written: No space left on device)"), std::string::npos) << log;

    ASSERT_EQ(disk.resizeTmpfs("64m"), "");
    expectCleanRunRestoresRelease();
}

// A disk with no room left at all: no body, however small, can be written. Every
// path keeps its old content whole (a body is written beside it first, and only
// a complete one takes its place), and the run still starts the client.
TEST_F(DiskFaults, FullDiskLeavesEverySmallFileAsItWas) {
    ScopedMount disk;
    if (const std::string why = installOnSmallDisk(disk, 512 * 1024); !why.empty()) GTEST_SKIP() << "tmpfs: " << why;

    Files old;
    release.clear();
    for (int i = 0; i < 6; ++i) {
        const std::string path = (i % 2 ? "data/s" : "s") + std::to_string(i) + ".txt";
        release[path] = std::string(20000 + i, char('a' + i));  // larger than the old one
        old[path] = "old " + path;
    }
    publish(release);
    for (const auto& [path, content] : old) put(path, content);
    {
        // Fill what is left, to the last block.
        std::FILE* filler = std::fopen((install / "filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        std::setvbuf(filler, nullptr, _IONBF, 0);
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {}
        std::fclose(filler);
    }

    const RunResult full = run();
    expectQuietLaunch(full);
    EXPECT_TRUE(clientRan());
    Files expected = old;
    expected["filler"] = readFile(install / "filler");
    EXPECT_EQ(differences(installed(), expected), "");

    fs::remove(install / "filler");
    expectCleanRunRestoresRelease();
}

// With sizes in the manifest, a volume that cannot hold the update is found
// before the first download: "Fail" with the figures, no file requested or
// written, no client.
TEST_F(DiskFaults, VolumeTooSmallForTheListedSizesFailsBeforeAnyDownload) {
    ScopedMount disk;
    if (const std::string why = installOnSmallDisk(disk, 1024 * 1024); !why.empty()) GTEST_SKIP() << "tmpfs: " << why;
    release = {
        {"a.txt", "small a"}, {"packs/p0.pak", std::string(1500000, '0')}, {"packs/p1.pak", std::string(1500000, '1')}};
    publish(release);
    std::string manifest;
    manifest = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<files>\n";
    for (const auto& [path, content] : release)
        manifest += "  <file hash=\"" + md5Hex(content) + "\" size=\"" + std::to_string(content.size()) + "\">" + path +
                    "</file>\n";
    writeManifest(manifest + "</files>\n");
    put("a.txt", "old a");
    const Files before = installed();

    const RunResult result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    const std::string expectedStart =
        "Fail: not enough free space on the disk of the game folder: the update needs 2.9 MB and ";
    EXPECT_EQ(result.err.rfind(expectedStart, 0), 0u) << result.err;
    EXPECT_NE(result.err.find(" is free. Free up "), std::string::npos) << result.err;
    EXPECT_FALSE(clientRan(milliseconds(300)));
    EXPECT_EQ(installed(), before);
    for (const std::string& path : server->requestedPaths()) EXPECT_EQ(path.find(".pak"), std::string::npos) << path;
    EXPECT_NE(readFile(install / PLAIN_RUN_LOG_FILE_NAME).find("end: " + result.err.substr(0, expectedStart.size())),
              std::string::npos);

    ASSERT_EQ(disk.resizeTmpfs("64m"), "");
    expectCleanRunRestoresRelease();
}

// A folder that cannot be made says why in the system's words.
TEST_F(DiskFaults, FolderInAnImmutableFolderFailsWithTheSystemsReason) {
    release = {{"a.txt", "new a"}, {"locked/new/deeper.txt", "needs a folder"}};
    publish(release);
    fs::create_directories(install / "locked");
    ScopedImmutable locked;
    if (const std::string why = locked.set(install / "locked"); !why.empty()) GTEST_SKIP() << "chattr +i: " << why;

    const RunResult result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "Fail: cannot make the folder \"locked/new\": Operation not permitted\n");
    EXPECT_FALSE(clientRan(milliseconds(300)));

    locked.clear();
    expectCleanRunRestoresRelease();
}

TEST_F(DiskFaults, ImmutableTargetFileIsLeftAndRepairedLater) {
    release = {{"a.txt", "new a"}, {"locked.dll", "new locked"}, {"data/c.txt", "new c"}};
    publish(release);
    put("a.txt", "old a");
    put("locked.dll", "old locked");
    ScopedImmutable locked;
    if (const std::string why = locked.set(install / "locked.dll"); !why.empty()) GTEST_SKIP() << "chattr +i: " << why;

    const RunResult result = run();
    expectQuietLaunch(result);
    EXPECT_TRUE(clientRan());
    EXPECT_EQ(installed(), (Files{{"a.txt", "new a"}, {"locked.dll", "old locked"}, {"data/c.txt", "new c"}}));
    // Its body arrived, but it never took its place: the log must not count
    // it as downloaded, and says why it stayed.
    const std::string log = readFile(install / PLAIN_RUN_LOG_FILE_NAME);
    EXPECT_NE(log.find("\nfiles: 3 checked, 0 current, 0 skipped as unsafe, 3 to download, 2 downloaded, 1 given up\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\ngiven up: locked.dll: HTTP 200 (the file could not be put in place), 1 attempts\n"),
              std::string::npos)
        << log;

    locked.clear();
    expectCleanRunRestoresRelease();
}

struct ReadOnlyCase {
    const char* name;
    Files before;          // in the read-only folder "ro/"
    bool reportsFailure;   // a folder must be created there: the run says "Fail"
    const char* failText;  // with the system's reason, not a generic one
};
// Test listings show the case by its name.
void PrintTo(const ReadOnlyCase& c, std::ostream* out) { *out << c.name; }

class ReadOnlyFolder : public DiskFaults, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(ReadOnlyFolder, RunEndsWithItsOutcomeAndTheNextRunRepairs) {
    const ReadOnlyCase& c = GetParam();
    release = {{"a.txt", "new a"}, {"ro/stale.txt", "new stale"}, {"ro/missing.txt", "new missing"}};
    if (c.reportsFailure) release["ro/new/deeper.txt"] = "needs a folder";
    publish(release);
    put("a.txt", "old a");
    fs::create_directories(install / "ro");
    for (const auto& [path, content] : c.before) put(path, content);
    ScopedMount readOnly;
    if (const std::string why = readOnly.readOnlyBind(install / "ro"); !why.empty())
        GTEST_SKIP() << "bind mount: " << why;

    const RunResult result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    if (c.reportsFailure) {
        EXPECT_EQ(result.err, std::string("Fail: ") + c.failText + "\n");
        EXPECT_FALSE(clientRan(milliseconds(300)));
    } else {
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(clientRan());
        Files expected = c.before;
        expected["a.txt"] = "new a";
        EXPECT_EQ(installed(), expected);
    }

    readOnly.release();
    expectCleanRunRestoresRelease();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadOnlyFolder,
    ::testing::Values(ReadOnlyCase{"stale_and_missing_files", {{"ro/stale.txt", "old stale"}}, false, ""},
                      ReadOnlyCase{"folder_to_create",
                                   {{"ro/stale.txt", "old stale"}},
                                   true,
                                   "cannot make the folder \"ro/new\": Read-only file system"}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::test

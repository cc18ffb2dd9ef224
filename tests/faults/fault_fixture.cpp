/*
 * Runs the updater inside a temporary sandbox and checks what it leaves behind. A test publishes a
 * release into the server's folder, then runs the updater to its end with run(), or starts it in
 * the background with start() and may kill it midway. Folders are turned into maps from path to
 * text, and differences() compares two such maps, both for the installed release and for the
 * sandbox around it. One server at a time holds the fixed port, so the old one has to go before
 * another is made.
 */
#include "fault_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "wait_for.h"

extern char** environ;

namespace corvane::test {
namespace fs = std::filesystem;

namespace {
const std::string Client = PLAIN_CLIENT_EXECUTABLE;
const std::string Record = "client_record.txt";
const std::string Channel = PLAIN_DEFAULT_CHANNEL_PART;
}  // namespace

std::map<std::string, std::string> describeTree(const fs::path& root, const std::set<std::string>& skip) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        // Only top-level entries are matched against skip, so skipping "install" leaves out that
        // folder but not a deeper one of the same name. Recursion has to be switched off as well,
        // as continue alone would drop the folder's entry and still list its contents.
        if (it.depth() == 0 && skip.count(it->path().filename().string())) {
            it.disable_recursion_pending();
            continue;
        }
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            tree[relative] = "link:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            tree[relative] = "dir";
        } else if (fs::is_regular_file(status)) {
            tree[relative] = "file:" + md5Hex(readFile(it->path()));
        } else {
            tree[relative] = "other";
        }
    }
    return tree;
}

std::uint64_t testSeed(const char* what) {
    std::uint64_t seed = 0;
    if (const char* fixed = std::getenv("FAULT_SEED"); fixed && *fixed) {
        // Base 0 accepts decimal, 0x hex and leading-zero octal, so FAULT_SEED=0x10 gives 16. An
        // empty variable counts as unset.
        seed = std::strtoull(fixed, nullptr, 0);
    } else {
        std::random_device device;
        seed = (static_cast<std::uint64_t>(device()) << 32) | device();
    }
    std::cout << "[ seed     ] " << what << ": FAULT_SEED=" << seed << std::endl;
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

Files makeRelease(std::mt19937_64& random, int count, std::size_t maxSize) {
    static const char* folders[] = {"", "data/", "data/maps/", "bin/", "assets/textures/hd/"};
    Files files;
    for (int i = 0; i < count; ++i) {
        const std::string path = std::string(folders[i % 5]) + "file" + std::to_string(i) + ".bin";
        // Files 3, 10, 17 and so on are empty and take no size draw. Plain modulo on the engine
        // keeps a seed repeatable across standard libraries, which the standard distributions do
        // not promise.
        const std::size_t size = i % 7 == 3 ? 0 : random() % (maxSize + 1);
        std::string content(size, '\0');
        for (std::size_t j = 0; j < size; j += 8) {
            const std::uint64_t word = random();
            // Each draw yields up to eight bytes, lowest first; a 10-byte file takes two draws and
            // uses two bytes of the second.
            for (std::size_t k = 0; k < 8 && j + k < size; ++k) content[j + k] = static_cast<char>(word >> (8 * k));
        }
        files[path] = std::move(content);
    }
    return files;
}

std::string differences(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
    std::string text;
    for (const auto& [path, content] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            text += "missing " + path + "\n";
        } else if (it->second != content) {
            // For maps made by describeTree() these are the lengths of the descriptions, such as 3
            // for "dir", not file sizes.
            text += "differs " + path + " (" + std::to_string(it->second.size()) + " bytes, wanted " +
                    std::to_string(content.size()) + ")\n";
        }
    }
    for (const auto& [path, content] : got)
        if (!want.count(path)) text += "extra " + path + "\n";
    return text;
}

// The strings and argument arrays are built before fork(): the test process has server threads,
// and an allocator lock held by one of them at the fork would stay locked in the child. The child
// therefore makes only system calls until execve().
RunningUpdater::RunningUpdater(const std::string& program, const fs::path& directory, const fs::path& logs)
    : logs_(logs) {
    const std::string outPath = (logs / "run.out").string();
    const std::string errPath = (logs / "run.err").string();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("DISPLAY=", 0) == 0 || text.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
        environment.push_back(text);
    }
    std::vector<char*> envp;
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string programCopy = program;
    char* argv[] = {programCopy.data(), nullptr};
    const std::string dir = directory.string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The folder is changed first, so a relative program or log path would be resolved against
        // directory. Exit code 126 means that chdir() failed and 127 that execve() did; _exit()
        // skips the exit handlers inherited from the test process.
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        setpgid(0, 0);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    setpgid(pid_, pid_);  // also from here, so that kill() never misses the group
}

RunningUpdater::~RunningUpdater() {
    if (!ended_) kill();
}

bool RunningUpdater::waitFor(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
        int status = 0;
        // Checked before the deadline, so a limit of 0 still notices a process that has already
        // ended.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            // A death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

std::string RunningUpdater::out() const { return readFile(logs_ / "run.out"); }
std::string RunningUpdater::err() const { return readFile(logs_ / "run.err"); }

void RunningUpdater::kill() {
    // Once the process has been reaped, its id may belong to another one, so no signal may be sent
    // any more.
    if (ended_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    ended_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void FaultFixture::SetUp() {
    fs::create_directories(install);
    fs::create_directories(served);
    fs::create_directories(outside / "system");
    writeFile(outside / "system" / "victim.txt", "system file, must stay");
    writeFile(outside / "secret.cfg", "outside the game folder");
    fs::copy_file(E2E_CLIENT, install / Client);
    server = std::make_unique<FaultServer>(E2E_PORT, served);
}

void FaultFixture::TearDown() { server.reset(); }

// Adds to the served folder without clearing it, and does not set release, which a test has to
// fill itself before it calls expectCleanRunRestoresRelease() without an argument.
void FaultFixture::publish(const Files& files) {
    for (const auto& [path, content] : files) writeFile(served / Channel / path, content);
    writeManifest(manifestFor(files));
}

void FaultFixture::writeManifest(const std::string& body) {
    writeFile(served / Channel / PLAIN_MANIFEST_FILE_NAME, body);
}

void FaultFixture::put(const std::string& path, const std::string& content) { writeFile(install / path, content); }

void FaultFixture::restartServer() {
    // The old server must let go of the port first: a plain assignment would construct the new one
    // while the old one still listens, and bind() would fail.
    server.reset();
    server = std::make_unique<FaultServer>(E2E_PORT, served);
}

RunResult FaultFixture::run(std::chrono::seconds timeout) {
    const auto before = outsideInstall();
    RunResult result = runProgram(E2E_UPDATER, install, timeout);
    EXPECT_EQ(differences(outsideInstall(), before), "") << "the run changed something outside the install folder";
    return result;
}

std::unique_ptr<RunningUpdater> FaultFixture::start() {
    return std::make_unique<RunningUpdater>(E2E_UPDATER, install, logs.path());
}

Files FaultFixture::installed() {
    Files files = snapshot(install);
    files.erase(Client);
    files.erase(Record);
    files.erase(PLAIN_VERIFY_RECORD_FILE_NAME);
    files.erase(PLAIN_RUN_LOG_FILE_NAME);
    return files;
}

// A record left by an earlier run counts too, so call forgetClientRecord() before the run in
// question.
bool FaultFixture::clientRan(std::chrono::milliseconds wait) {
    return test::waitFor([&] { return fs::exists(install / Record); }, wait);
}

void FaultFixture::forgetClientRecord() {
    std::error_code ignored;
    fs::remove(install / Record, ignored);
}

std::set<std::string> FaultFixture::strayNames(const Files& allowed) {
    // The updater's own verification record and run log, and their temporary
    // names while they are written (a kill can leave one; the next run writes
    // over it).
    std::set<std::string> known = {Client,
                                   Record,
                                   PLAIN_VERIFY_RECORD_FILE_NAME,
                                   PLAIN_VERIFY_RECORD_FILE_NAME ".new",
                                   PLAIN_RUN_LOG_FILE_NAME,
                                   PLAIN_RUN_LOG_FILE_NAME ".new"};
    for (const auto& [path, content] : allowed) {
        known.insert(path);
        known.insert(path + PLAIN_ASIDE_SUFFIX);
        known.insert(path + SpoolSuffix);
        known.insert(path + ResumeNoteSuffix);
        // Each folder above the file is allowed: data/maps/x.bin adds data/maps and data. The loop
        // ends at an empty parent, so the paths must be relative; the parent of "/" is "/" again.
        for (fs::path parent = fs::path(path).parent_path(); !parent.empty(); parent = parent.parent_path())
            known.insert(parent.generic_string());
    }
    std::set<std::string> stray;
    for (const auto& [path, kind] : describeTree(install))
        if (!known.count(path)) stray.insert(path);
    return stray;
}

void FaultFixture::expectCleanRunRestoresRelease(const Files& expected) {
    restartServer();
    forgetClientRecord();
    const RunResult result = run();
    expectQuietLaunch(result);
    EXPECT_TRUE(clientRan()) << "the clean run did not start the client";
    EXPECT_EQ(differences(installed(), expected), "") << "the clean run did not restore the release";
}

void expectQuietLaunch(const RunResult& result) {
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

}  // namespace corvane::test

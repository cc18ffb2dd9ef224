/*
 * Starts a program in a child process, watches it to its end or its timeout, and returns what it
 * printed, how it ended, how long it took and its memory peak; the other functions turn folders
 * and file maps into text that tests compare or serve. runProgram builds its strings and pointer
 * arrays before the fork, so the child goes from there to exec with system calls alone. The parent
 * then alternates between sampling /proc and polling waitpid. Output passes through two files
 * beside the folder, which keeps them out of a snapshot of it.
 */
#include "run_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "temp_dir.h"

extern char** environ;

namespace corvane::test {
namespace fs = std::filesystem;

namespace {

// The high-water mark of the program's own memory (VmHWM), 0 before it runs.
// Not the child's rusage: Linux keeps in it the forked copy of this process,
// whose memory the program never uses. Only once the child is the program: the
// copy between fork and exec is this process too.
std::uint64_t peakResidentBytesOf(pid_t child, const std::string& program) {
    const std::string proc = "/proc/" + std::to_string(child);
    std::error_code error;
    // The exe link holds a resolved path, so program is resolved as well; reached through a
    // symlink it would otherwise never match.
    if (fs::read_symlink(proc + "/exe", error) != fs::canonical(program, error)) return 0;
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // "VmHWM: 5120 kB" gives 5120 * 1024 = 5242880 bytes; a line with another label converts
        // nothing and is passed over.
        unsigned long long kib = 0;
        if (std::sscanf(line.c_str(), "VmHWM: %llu kB", &kib) == 1) return static_cast<std::uint64_t>(kib) * 1024;
    }
    return 0;
}

}  // namespace

RunResult runProgram(const std::string& program, const fs::path& directory, std::chrono::seconds timeout,
                     const std::vector<std::string>& extraEnvironment, const std::vector<std::string>& arguments,
                     std::uint64_t addressSpaceLimit) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("DISPLAY=", 0) == 0 || text.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
        environment.push_back(text);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    // These pointers lead into the strings of environment, so that vector must not change from
    // here until exec.
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    // For /tmp/x/install this is /tmp/x/install.out. The child opens it after its chdir and the
    // parent without one, so directory has to be absolute.
    const std::string outPath = (directory / ".." / (directory.filename().string() + ".out")).string();
    const std::string errPath = (directory / ".." / (directory.filename().string() + ".err")).string();
    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    const std::string dir = directory.string();

    const auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (chdir(dir.c_str()) != 0) _exit(126);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        // A process group of its own lets the timeout below kill the program together with the
        // children that stayed in its group.
        setpgid(0, 0);
        if (addressSpaceLimit > 0) {
            const rlimit limit{addressSpaceLimit, addressSpaceLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    RunResult result;
    int status = 0;
    for (;;) {
        // Sampled before waitpid, since the /proc entry is gone once the child is reaped.
        result.peakResidentBytes = std::max(result.peakResidentBytes, peakResidentBytesOf(child, program));
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            // Death by signal 11 becomes 139, as a shell reports it.
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() - start > timeout) {
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            result.exitCode = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    // A process the program left running may still hold these files open; what it writes later is
    // not in the result.
    fs::remove(outPath);
    fs::remove(errPath);
    return result;
}

// Keys use forward slashes, like "data/b.bin", so they compare with manifest paths; empty folders
// leave no trace.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).generic_string()] = readFile(entry.path());
    }
    return files;
}

// One pass over the input, so the ampersand of an entity just written is not escaped again.
std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string manifestFor(const std::map<std::string, std::string>& files) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<files>\n";
    for (const auto& [path, content] : files)
        xml += "  <file hash=\"" + md5Hex(content) + "\">" + xmlEscape(path) + "</file>\n";
    return xml + "</files>\n";
}

}  // namespace corvane::test

/*
 * Runs child programs, turns folders into comparable maps and serves a folder over loopback HTTP.
 * A child's output goes to files that are read back after it ends, so no pipe needs draining and a
 * process it leaves behind cannot hold up the wait. What such a process writes later is picked up
 * by polling the file. The server listens on a thread of its own, which shares the request list
 * with the test's thread under a mutex.
 */
#include "tools_test_support.h"

#include <fcntl.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::toolstest {
namespace fs = std::filesystem;

std::map<std::string, std::string> snapshotTree(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        // Asked first because is_directory() follows links: a link to a folder would otherwise be
        // recorded as a folder.
        if (it->is_symlink()) {
            tree[relative] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            tree[relative + "/"] = "";
        } else {
            tree[relative] = readFile(it->path());
        }
    }
    return tree;
}

ProgramResult runProgram(const ProgramRun& run) {
    TempFolder capture;
    const std::string outPath = run.outputFile.empty() ? (capture / "out").string() : run.outputFile.string();
    const std::string errPath = (capture / "err").string();
    std::vector<std::string> arguments = run.arguments;
    std::vector<char*> argv;
    // The pointers refer to the local copy, which must stay unchanged until execv. The array is
    // built before the fork because allocating in the child of a threaded parent can deadlock.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // Only async-signal-safe work from here in a threaded parent, plus the
        // environment edits the child owns.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Comes after the opens, so a relative output path is resolved in the parent's folder, and
        // before execv, so a relative program path is resolved in the new one.
        if (!run.workingDirectory.empty() && chdir(run.workingDirectory.c_str()) != 0) _exit(126);
        for (const std::string& name : run.unsetVariables) unsetenv(name.c_str());
        for (const auto& [name, value] : run.setVariables) setenv(name.c_str(), value.c_str(), 1);
        execv(argv[0], argv.data());
        // Reached only when execv fails; the caller then sees exit code 127.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    ProgramResult result;
    // Death by a signal is reported as a shell does it: signal 11 gives 139.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

std::string waitForText(const fs::path& file, const std::string& text) {
    std::string content;
    for (int i = 0; i < 200; ++i) {
        std::error_code error;
        if (fs::exists(file, error)) content = readFile(file);
        if (content.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return content;
}

struct LoopbackFolderServer::State {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex lock;
    std::vector<std::string> requested;
};

LoopbackFolderServer::LoopbackFolderServer(const fs::path& folder, int port) : state_(std::make_unique<State>()) {
    if (!state_->server.set_mount_point("/", folder.string()))
        throw std::runtime_error("cannot serve " + folder.string());
    state_->server.set_logger([state = state_.get()](const httplib::Request& request, const httplib::Response&) {
        std::lock_guard<std::mutex> guard(state->lock);
        state->requested.push_back(request.path);
    });
    // Bound on the caller's thread, so that a port in use throws from the constructor.
    if (!state_->server.bind_to_port("127.0.0.1", port)) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    state_->thread = std::thread([state = state_.get()] { state->server.listen_after_bind(); });
    // Waits at most 500 x 10 ms = 5 s for the listening thread.
    for (int i = 0; i < 500 && !state_->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

LoopbackFolderServer::~LoopbackFolderServer() {
    // Must come before the join, since the thread returns only once listening has stopped.
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::vector<std::string> LoopbackFolderServer::requestedPaths() const {
    // Copies under the lock, as the server may still be appending.
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->requested;
}

}  // namespace corvane::toolstest

#include "player.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace corvane::test {
namespace fs = std::filesystem;
namespace {

// In the child: no way back to root, then the actions. Only _exit ends it, so
// nothing of the test process (its server, gtest's state) runs there.
[[noreturn]] void becomePlayerAndRun(const fs::path& directory, const std::function<void()>& actions) {
    int code = 1;
    if (setgroups(0, nullptr) == 0 && setgid(PlayerId) == 0 && setuid(PlayerId) == 0 && getuid() == PlayerId &&
        chdir(directory.c_str()) == 0) {
        try {
            actions();
            code = 0;
        } catch (...) {
            code = 2;
        }
    }
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace

bool canActAsPlayer() { return geteuid() == 0; }

void openFolderToPlayers(const fs::path& install) {
    fs::permissions(install, fs::perms::all);
    for (fs::path above = install.parent_path(); above.has_relative_path(); above = above.parent_path()) {
        fs::permissions(above, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
    }
}

pid_t startAsPlayer(const fs::path& directory, const std::function<void()>& actions) {
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) becomePlayerAndRun(directory, actions);
    return child;
}

bool asPlayer(const fs::path& directory, const std::function<void()>& actions) {
    const pid_t child = startAsPlayer(directory, actions);
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void stopPlayer(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

void writePlayersProgram(const std::string& path, const std::string& clientBytes) {
    const std::string bytes = clientBytes + "\nthe player's own program\n";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    if (!written || chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace corvane::test

// The Linux port of the platform calls.
#include "platform/platform.h"

#include <fcntl.h>
#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files_posix.h"

extern char** environ;

namespace corvane::platform {

void tuneAllocator() {
#if defined(__GLIBC__)
    // Each transfer gets a fresh 256 KiB receive buffer from libcurl, each spool
    // file a stdio buffer. With glibc's sliding thresholds these were at times
    // given back to the system on every free and faulted in again by the next
    // transfer: 50,000 page faults and twice the time for 2,000 files of
    // 256 KiB, in about one run of three. Fixed thresholds keep them for reuse;
    // the run's peak memory is a few MiB either way.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

void returnFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void exitProcess() {
    std::fflush(nullptr);
    _exit(0);
}

unsigned usableCoreCount() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cores));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::uint32_t tickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t ms =
        static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

std::optional<std::string> localNameOf(const std::string& manifestPath) { return manifestPath; }

std::string withForwardSlashes(const std::string& manifestPath) {
    std::string result = manifestPath;
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

std::string toUtf8(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

namespace {

// The variables set for the client, kept apart from the process's own
// environment: the client is started from the download thread while the UI
// thread may be inside GTK or WebKit, which read the environment, and glibc's
// setenv may free the array such a reader walks. The client gets the process's
// environment with these in place.
std::mutex ClientVariablesLock;
std::map<std::string, std::string> ClientVariables;

std::vector<std::string> clientEnvironment() {
    std::lock_guard<std::mutex> guard(ClientVariablesLock);
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (ClientVariables.count(name) == 0) entries.push_back(text);
    }
    for (const auto& [name, value] : ClientVariables) entries.push_back(name + "=" + value);
    return entries;
}

}  // namespace

void setEnvironmentVariable(const char16_t* name, const std::u16string& value) {
    std::lock_guard<std::mutex> guard(ClientVariablesLock);
    ClientVariables[toUtf8(name)] = toUtf8(value);
}

void startClient(const char16_t*, const char16_t* file, std::FILE* opened) {
    // The name only as the client's argv[0]; what runs is the open file.
    std::string path = toUtf8(file);
    if (path.find('/') == std::string::npos) path = "./" + path;
    std::vector<std::string> environment = clientEnvironment();
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {path.data(), nullptr};
    const int fd = fileno(opened);
    // posix_spawn takes a name only, which would be looked up again. vfork, as
    // posix_spawn itself does, copies nothing of the updater's memory; the
    // child only executes the descriptor (close-on-exec, which an ELF program
    // does not need once the kernel has it) or ends.
    if (vfork() == 0) {
        syscall(SYS_execveat, fd, "", argv, envp.data(), AT_EMPTY_PATH);
        _exit(127);
    }
}

bool onlyThisUserMayChange(std::FILE* file) {
    struct stat status {};
    return file != nullptr && fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
           (status.st_uid == geteuid() || status.st_uid == 0) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {
std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}
}  // namespace

FileStamp stampFromStatus(const struct stat& status) {
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(status.st_size);
    stamp.modified = nanoseconds(status.st_mtim);
    stamp.changed = nanoseconds(status.st_ctim);
    stamp.volume = static_cast<std::uint64_t>(status.st_dev);
    stamp.identity = static_cast<std::uint64_t>(status.st_ino);
    return stamp;
}

namespace {
std::optional<FileStamp> stampOf(const std::string& path, mode_t kind) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || (status.st_mode & S_IFMT) != kind) return std::nullopt;
    return stampFromStatus(status);
}
}  // namespace

std::optional<FileStamp> stampOfOpenFile(std::FILE* file) {
    struct stat status {};
    if (file == nullptr || fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return stampFromStatus(status);
}

// No ordinary program can set a file's ctime back.
bool stampsVouchForContent(const std::string&) { return true; }

bool setPermissionsOfOpenFile(std::FILE* file, unsigned mode) {
    return file != nullptr && fchmod(fileno(file), static_cast<mode_t>(mode & 0777u)) == 0;
}

std::optional<FileStamp> stampOfRegularFile(const std::string& path) { return stampOf(path, S_IFREG); }
std::optional<FileStamp> stampOfFolder(const std::string& path) { return stampOf(path, S_IFDIR); }

std::int64_t fileClockNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

void sleepMilliseconds(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace corvane::platform

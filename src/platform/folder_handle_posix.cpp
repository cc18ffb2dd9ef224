// The Linux form of the install tree's folder handles: a descriptor per folder,
// each element opened with O_NOFOLLOW | O_DIRECTORY relative to the one above,
// and every operation one of the *at calls on an open folder.
#include "platform/folder_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files_posix.h"

namespace corvane::platform {
namespace {

int openFolderBelow(int parent, const std::string& element) {
    return openat(parent, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Why an element could not be opened as a folder: a link or a file there means
// the path leads away from the install tree.
FolderReach reachAfterFailure(int parent, const std::string& element) {
    struct stat status {};
    if (fstatat(parent, element.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return FolderReach::failed;
    return S_ISDIR(status.st_mode) ? FolderReach::failed : FolderReach::ledAway;
}

// The whole relative path in one call, where the kernel can refuse every link
// and every way out of the install folder on its own (openat2 with
// RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH, Linux 5.6 and later): the same
// guarantee as the walk below, for one open and one close instead of one of
// each per element. -1 whenever it cannot say "opened" (a missing folder, a
// link on the way, a kernel or a sandbox without the call); the walk then
// decides, makes and tells why.
int openWholePathBelowCurrent(const std::string& folder) {
#if defined(__linux__) && defined(SYS_openat2)
    static std::atomic<bool> unavailable{false};
    if (unavailable.load(std::memory_order_relaxed)) return -1;
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) unavailable.store(true, std::memory_order_relaxed);
    return -1;
#else
    (void)folder;
    return -1;
#endif
}

}  // namespace

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderHandle::~FolderHandle() {
    if (fd_ >= 0) close(fd_);
}

bool FolderHandle::isOpen() const { return fd_ >= 0; }

FolderReach FolderHandle::open(const std::string& folder, bool createMissing, FolderHandle& into, std::error_code* why,
                               bool* made) {
    if (made != nullptr) *made = false;
    // errno of the call that failed, taken before any close can touch it.
    const auto failed = [why] {
        if (why != nullptr) *why = std::error_code(errno, std::generic_category());
        return FolderReach::failed;
    };
    FolderHandle current;
    // The install folder is the current directory; an absolute path (the
    // updater's own files may be named so) is walked from the root the same way.
    // The first element of a relative path is opened against the current
    // directory itself (AT_FDCWD): the same folder as an open of "." would give,
    // without the open and close that every file's walk paid for it. The
    // install folder itself is opened only when it is the folder asked for.
    const bool absolute = !folder.empty() && folder[0] == '/';
    // A ".." anywhere is the walk's to refuse, even one that stays inside.
    if (!absolute && !folder.empty() && folder.find("..") == std::string::npos) {
        const int fd = openWholePathBelowCurrent(folder);
        if (fd >= 0) {
            into = FolderHandle();
            into.fd_ = fd;
            return FolderReach::opened;
        }
    }
    if (absolute) {
        current.fd_ = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (current.fd_ < 0) return failed();
    }
    const auto parentFd = [&current] { return current.fd_ >= 0 ? current.fd_ : AT_FDCWD; };
    std::size_t start = 0;
    while (start <= folder.size()) {
        std::size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        const std::string element = folder.substr(start, end - start);
        start = end + 1;
        if (element.empty() || element == ".") continue;
        if (element == "..") return FolderReach::ledAway;
        FolderHandle next;
        next.fd_ = openFolderBelow(parentFd(), element);
        if (next.fd_ < 0 && errno == ENOENT && createMissing) {
            // Made with the default mode; another worker may make it at the
            // same moment, which is as good.
            if (mkdirat(parentFd(), element.c_str(), 0777) == 0) {
                if (made != nullptr) *made = true;
            } else if (errno != EEXIST) {
                return failed();
            }
            next.fd_ = openFolderBelow(parentFd(), element);
        }
        if (next.fd_ < 0) {
            const int openError = errno;
            if (openError == ENOENT) return failed();
            const FolderReach reach = reachAfterFailure(parentFd(), element);
            errno = openError;
            return reach == FolderReach::failed ? failed() : reach;
        }
        current = std::move(next);
    }
    if (current.fd_ < 0) {
        current.fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (current.fd_ < 0) return failed();
    }
    into = std::move(current);
    return FolderReach::opened;
}

EntryStatus FolderHandle::status(const std::string& name) const {
    struct stat info {};
    if (fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return {errno == ENOENT || errno == ENOTDIR ? EntryKind::missing : EntryKind::other, 0};
    }
    const unsigned permissions = static_cast<unsigned>(info.st_mode) & 0777u;
    if (S_ISREG(info.st_mode)) return {EntryKind::regularFile, permissions};
    if (S_ISDIR(info.st_mode)) return {EntryKind::folder, permissions};
    if (S_ISLNK(info.st_mode)) return {EntryKind::link, 0};
    return {EntryKind::other, 0};
}

ReadOpen FolderHandle::openForReading(const std::string& name, std::FILE** file, std::error_code* why) const {
    return openRegularFileAt(fd_, name, file, why);
}

std::optional<FileStamp> FolderHandle::stampOf(const std::string& name) const {
    struct stat info {};
    if (fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return stampFromStatus(info);
}

std::FILE* FolderHandle::createFile(const std::string& name) const {
    const int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) ::close(fd);
    return file;
}

std::FILE* FolderHandle::openOwnFile(const std::string& name) const {
    const int fd = openat(fd_, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Judged on the open file: a name swapped after this changes nothing read
    // or written through it, and nobody else may write it.
    struct stat info {};
    std::FILE* file = nullptr;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == geteuid() &&
        (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        file = fdopen(fd, "r+b");
    }
    if (file == nullptr) ::close(fd);
    return file;
}

ReadOpen FolderHandle::openToStart(const std::string& name, std::FILE** file) const {
    // Non-blocking: a FIFO at the name opens at once, and is then refused.
    const int fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ReadOpen::missing;
        return errno == ELOOP ? ReadOpen::notRegular : ReadOpen::failed;
    }
    struct stat info {};
    ReadOpen found = ReadOpen::failed;
    if (fstat(fd, &info) == 0) found = S_ISREG(info.st_mode) ? ReadOpen::opened : ReadOpen::notRegular;
    std::FILE* stream = found == ReadOpen::opened ? fdopen(fd, "rb") : nullptr;
    if (stream == nullptr) {
        ::close(fd);
        return found == ReadOpen::opened ? ReadOpen::failed : found;
    }
    *file = stream;
    return ReadOpen::opened;
}

bool FolderHandle::holds(const std::string& name, const FileStamp& stamp) const {
    struct stat info {};
    return fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           static_cast<std::uint64_t>(info.st_dev) == stamp.volume &&
           static_cast<std::uint64_t>(info.st_ino) == stamp.identity;
}

// POSIX never refuses a rename or removal because the file is open: nothing to wait for.
bool FolderHandle::move(const std::string& from, const FolderHandle& destination, const std::string& to,
                        WhileHeld) const {
    // rename replaces a link at `to` itself, and moves a link at `from` as it is.
    return renameat(fd_, from.c_str(), destination.fd_, to.c_str()) == 0;
}

bool FolderHandle::removeFile(const std::string& name, WhileHeld) const { return unlinkat(fd_, name.c_str(), 0) == 0; }

bool FolderHandle::removeEmptyFolder(const std::string& name) const {
    return unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0;
}

std::vector<std::string> FolderHandle::namesEndingWith(const std::vector<std::string>& suffixes) const {
    std::vector<std::string> names;
    // getdents64 on the handle itself: opendir would open the folder again, or
    // (fdopendir on a copy) add three calls; a release's folders are many.
    if (lseek(fd_, 0, SEEK_SET) != 0) return names;
    alignas(dirent64) char buffer[16 * 1024];
    for (;;) {
        const ssize_t filled = getdents64(fd_, buffer, sizeof buffer);
        if (filled <= 0) break;
        for (ssize_t at = 0; at < filled;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::size_t length = std::strlen(entry->d_name);
            for (const std::string& suffix : suffixes) {
                if (length > suffix.size() &&
                    std::memcmp(entry->d_name + length - suffix.size(), suffix.data(), suffix.size()) == 0) {
                    names.emplace_back(entry->d_name, length);
                    break;
                }
            }
        }
    }
    return names;
}

// Judged by name, then removed by name: whatever is swapped in between, unlinkat
// takes away one name only (a link itself, never what it leads to; a name of a
// hard-linked file, whose bytes stay under its other names), never a folder.
bool FolderHandle::removeLoneFile(const std::string& name) const {
    struct stat info {};
    return fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
           unlinkat(fd_, name.c_str(), 0) == 0;
}

}  // namespace corvane::platform

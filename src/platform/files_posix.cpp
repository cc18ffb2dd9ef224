// File operations of the Linux port that the studio's tools share with the
// updater (they link no window host).
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files_posix.h"

namespace corvane::platform {

ReadOpen openRegularFileAt(int folder, const std::string& name, std::FILE** file, std::error_code* why) {
    const auto because = [why](int error, ReadOpen outcome) {
        if (why != nullptr) *why = std::error_code(error, std::generic_category());
        return outcome;
    };
    const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd < 0) {
        const int openError = errno;
        if (openError == ENOENT || openError == ENOTDIR) return ReadOpen::missing;
        if (openError == ELOOP) return ReadOpen::notRegular;  // the name is a link
        // A socket cannot be opened at all (ENXIO).
        if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode) &&
            !S_ISDIR(info.st_mode))
            return ReadOpen::notRegular;
        return because(openError, ReadOpen::failed);
    }
    ReadOpen outcome = ReadOpen::failed;
    int error = 0;
    if (fstat(fd, &info) == 0) {
        outcome = S_ISREG(info.st_mode)   ? ReadOpen::opened
                  : S_ISDIR(info.st_mode) ? ReadOpen::directory
                                          : ReadOpen::notRegular;
        if (outcome == ReadOpen::directory) error = EISDIR;
    } else {
        error = errno;
    }
    if (outcome == ReadOpen::opened) {
        *file = fdopen(fd, "rb");  // O_NONBLOCK means nothing to a regular file
        if (*file != nullptr) return outcome;
        outcome = ReadOpen::failed;
        error = errno;
    }
    close(fd);
    return error != 0 ? because(error, outcome) : outcome;
}

ReadOpen openRegularFileForReading(const std::string& path, std::FILE** file, std::error_code* why) {
    return openRegularFileAt(AT_FDCWD, path, file, why);
}

std::FILE* openFileForReading(const std::string& path) { return std::fopen(path.c_str(), "rb"); }

std::optional<std::uint64_t> freeBytesOfVolume(const std::string& folder) {
    struct statvfs volume {};
    if (statvfs(folder.empty() ? "." : folder.c_str(), &volume) != 0) return std::nullopt;
    // Blocks open to unprivileged users times the fragment size: 1,000 of 4,096 bytes give
    // 4,096,000. Both are widened first so that a 32-bit product cannot overflow.
    return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
}

// fseeko takes an off_t, where fseek's long may have only 32 bits.
bool seekFile(std::FILE* file, std::uint64_t offset) { return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0; }

}  // namespace corvane::platform

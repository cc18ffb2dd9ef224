// File operations of the Win32 side that the studio's tools share with the
// updater (they link no window host).
#include "platform/platform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/files_win32.h"
#include "platform/reparse_tags_win32.h"
#include "platform/wide_names_win32.h"

namespace corvane::platform {

bool sameFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

namespace {

// Takes `itself` (closed here) and returns the same file opened without
// FILE_FLAG_OPEN_REPARSE_POINT, or INVALID_HANDLE_VALUE.
HANDLE reopenThroughFilter(const std::wstring& name, HANDLE itself) {
    const HANDLE through =
        CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    const bool same = through != INVALID_HANDLE_VALUE && sameFile(itself, through);
    CloseHandle(itself);
    if (same) return through;
    if (through != INVALID_HANDLE_VALUE) CloseHandle(through);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

ReadOpen openRegularFileForReading(const std::string& path, std::FILE** file, std::error_code* why) {
    const auto because = [why](DWORD error, ReadOpen outcome) {
        if (why != nullptr) *why = std::error_code(static_cast<int>(error), std::system_category());
        return outcome;
    };
    const std::wstring name = widePath(path);
    HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME)
            return ReadOpen::missing;
        // A folder cannot be opened without backup semantics: ask what is there.
        const DWORD attributes = GetFileAttributesW(name.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return because(error, ReadOpen::failed);
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ReadOpen::notRegular
                                                                    : because(error, ReadOpen::directory);
        }
        return because(error, ReadOpen::failed);
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        redirectsName(tag.FileAttributes, tag.ReparseTag) || (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return ReadOpen::notRegular;
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A placeholder or deduplicated file opened as its reparse point reads as
        // the stub, not the file: opened again the ordinary way, through its
        // filter, and kept only if that is still the same file (not a link
        // swapped in at the name meanwhile).
        handle = reopenThroughFilter(name, handle);
        if (handle == INVALID_HANDLE_VALUE) return ReadOpen::notRegular;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
    if (fd < 0) {
        CloseHandle(handle);
        return because(ERROR_TOO_MANY_OPEN_FILES, ReadOpen::failed);
    }
    *file = _fdopen(fd, "rb");
    if (*file != nullptr) return ReadOpen::opened;
    _close(fd);
    return because(ERROR_TOO_MANY_OPEN_FILES, ReadOpen::failed);
}

std::FILE* openFileForReading(const std::string& path) { return _wfopen(widePath(path).c_str(), L"rb"); }

std::optional<std::uint64_t> freeBytesOfVolume(const std::string& folder) {
    // The volume of the folder itself, not of the current drive's root: a
    // folder may be a mount point of another volume.
    const std::wstring name = folder.empty() ? std::wstring(L".") : widePath(folder);
    const DWORD length = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (length == 0) return std::nullopt;
    std::wstring full(length, L'\0');
    const DWORD written = GetFullPathNameW(name.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length) return std::nullopt;
    full.resize(written);
    if (full.back() != L'\\') full += L'\\';
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(full.c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return static_cast<std::uint64_t>(available.QuadPart);
}

bool seekFile(std::FILE* file, std::uint64_t offset) {
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

}  // namespace corvane::platform

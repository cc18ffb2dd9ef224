// File operations of the Win32 side that the studio's tools share with the
// updater (they link no window host).
#include "platform/platform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/wide_names_win32.h"

namespace corvane::platform {

ReadOpen openRegularFileForReading(const std::string& path, std::FILE** file) {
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
        if (attributes == INVALID_FILE_ATTRIBUTES) return ReadOpen::failed;
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ReadOpen::notRegular;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ReadOpen::directory;
        return ReadOpen::failed;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return ReadOpen::notRegular;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
    if (fd < 0) {
        CloseHandle(handle);
        return ReadOpen::failed;
    }
    *file = _fdopen(fd, "rb");
    if (*file != nullptr) return ReadOpen::opened;
    _close(fd);
    return ReadOpen::failed;
}

std::FILE* openFileForReading(const std::string& path) { return _wfopen(widePath(path).c_str(), L"rb"); }

bool seekFile(std::FILE* file, std::uint64_t offset) {
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

}  // namespace corvane::platform

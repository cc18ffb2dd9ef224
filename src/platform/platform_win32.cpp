// The Win32 form of the platform calls, each the system call the update run
// was written against. Wide texts arrive as char16_t and are the same 16-bit
// units as wchar_t on Windows.
#include "platform/platform.h"

#include <windows.h>
#include <winioctl.h>
#include <fcntl.h>
#include <io.h>
#include <mmsystem.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/file_rights_win32.h"
#include "platform/files_win32.h"
#include "platform/reparse_tags_win32.h"
#include "platform/wide_names_win32.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide texts cross the seam unchanged");
// The launch fills the x64 layout of the structure the shell expects.
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW of x64");

namespace corvane::platform {
namespace {
const wchar_t* wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// Before any other code of the program runs: every DLL loaded by name from here
// on (the delay-loaded ones, cmake/windows_delay_load.cmake, and whatever the
// system's own DLLs load) comes from the system folder, never from the install
// folder beside the program, which players can write.
// SetDefaultDllDirectories came to Windows 7 with an update (KB2533623):
// looked up, not imported, so that the program still loads without it; there
// the current folder at least leaves the search.
__attribute__((constructor(101))) void loadLibrariesFromTheSystemFolderOnly() {
    using SetDirectories = BOOL(WINAPI*)(DWORD);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "SetDefaultDllDirectories") : nullptr;
    if (found != nullptr) {
        reinterpret_cast<SetDirectories>(reinterpret_cast<void (*)()>(found))(LOAD_LIBRARY_SEARCH_SYSTEM32);
    } else {
        SetDllDirectoryW(L"");
    }
}
}  // namespace

// The process heap keeps freed blocks for reuse on its own.
void tuneAllocator() {}

// The process heap decommits large free blocks by itself.
void returnFreedMemory() {}

void exitProcess() { ExitProcess(0); }

unsigned usableCoreCount() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1u;
}

std::uint32_t tickCount() { return timeGetTime(); }

void setEnvironmentVariable(const char16_t* name, const std::u16string& value) {
    SetEnvironmentVariableW(wide(name), wide(value.c_str()));
}

void startClient(const char16_t* verb, const char16_t* file, std::FILE*) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC: the call returns only once the start is done, so the caller's
    // handle of the file, which keeps the name and the bytes as they were
    // judged, is closed only after the new process holds its image.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.hwnd = nullptr;
    info.lpVerb = wide(verb);
    info.lpFile = wide(file);
    info.lpParameters = L"";
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOW;
    // ShellExecuteExW may hand the start to shell extensions through COM, so the
    // calling thread needs an apartment. The client is started from the download
    // thread, which has none; the window's own OLE apartment stays on the UI
    // thread, untouched. S_FALSE (one existed already) is given back as well.
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (ShellExecuteExW(&info) && info.hProcess != nullptr) CloseHandle(info.hProcess);
    if (SUCCEEDED(apartment)) CoUninitialize();
}

bool onlyThisUserMayChange(std::FILE* file) {
    if (file == nullptr) return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION information{};
    return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && information.nNumberOfLinks == 1 &&
           onlyThisUserMayWrite(handle);
}

void sleepMilliseconds(std::uint32_t milliseconds) { Sleep(milliseconds); }

namespace {
// FILETIME counts 100 ns from 1601; FileStamp counts nanoseconds from 1970.
constexpr std::int64_t UnixEpochInFileTime = 116444736000000000;

std::int64_t nanoseconds(std::int64_t fileTime) { return (fileTime - UnixEpochInFileTime) * 100; }

std::int64_t fileTimeValue(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// The update sequence number of the file's last change, which NTFS keeps and
// no program can set; nothing on a volume that keeps none (FAT, exFAT, network
// shares; Wine answers no such request either).
std::optional<std::uint64_t> updateSequenceOf(HANDLE file) {
    // USN_RECORD with room for a long name; only the fixed part is read.
    alignas(8) char buffer[sizeof(USN_RECORD) + 1024]{};
    DWORD returned = 0;
    if (!DeviceIoControl(file, FSCTL_READ_FILE_USN_DATA, nullptr, 0, buffer, sizeof buffer, &returned, nullptr) ||
        returned < sizeof(USN_RECORD)) {
        return std::nullopt;
    }
    const auto* record = reinterpret_cast<const USN_RECORD*>(buffer);
    // A volume whose change journal was never active leaves every number 0.
    if (record->Usn <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(record->Usn);
}

enum class Sequence { skipped, ifKept };

std::optional<FileStamp> stampOfHandle(HANDLE file, bool folder, Sequence sequenceUse) {
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_BASIC_INFO times{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandle(file, &information) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times) ||
        !GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
        return std::nullopt;
    }
    // Only a name surrogate (a link, a junction) leads elsewhere; any other
    // reparse point (a cloud placeholder, a deduplicated file) is the file it is.
    if (redirectsName(tag.FileAttributes, tag.ReparseTag)) return std::nullopt;
    if (((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder) return std::nullopt;
    FileStamp stamp;
    stamp.size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    stamp.modified = nanoseconds(times.LastWriteTime.QuadPart);
    stamp.changed = nanoseconds(times.ChangeTime.QuadPart);
    stamp.volume = information.dwVolumeSerialNumber;
    stamp.identity = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    if (sequenceUse != Sequence::skipped) {
        const std::optional<std::uint64_t> sequence = updateSequenceOf(file);
        stamp.sequence = sequence.value_or(0);
    }
    return stamp;
}

std::optional<FileStamp> stampOf(const std::string& path, bool folder, Sequence sequenceUse) {
    // Attributes only, the name itself opened even when it is a link or junction.
    HANDLE file = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<FileStamp> stamp = stampOfHandle(file, folder, sequenceUse);
    CloseHandle(file);
    return stamp;
}
}  // namespace

// A regular file's stamp carries its update sequence number when the volume
// keeps one (0 otherwise: such a stamp still tells whether a file is there).
std::optional<FileStamp> stampOfRegularFile(const std::string& path) { return stampOf(path, false, Sequence::ifKept); }

std::optional<FileStamp> stampOfFolder(const std::string& path) { return stampOf(path, true, Sequence::skipped); }

std::optional<FileStamp> stampOfOpenFile(std::FILE* file) {
    if (file == nullptr) return std::nullopt;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return stampOfFileHandle(handle);
}

std::optional<FileStamp> stampOfFileHandle(HANDLE file) { return stampOfHandle(file, false, Sequence::ifKept); }

bool stampsVouchForContent(const std::string& folder) {
    HANDLE handle = CreateFileW(widePath(folder).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool kept = updateSequenceOf(handle).has_value();
    CloseHandle(handle);
    return kept;
}

bool setPermissionsOfOpenFile(std::FILE*, unsigned) { return true; }

namespace {
using ReadClock = void(WINAPI*)(LPFILETIME);

// The precise clock exists from Windows 8 on; importing it would keep the
// program from loading on Windows 7, whose clock ticks every 15.6 ms or so.
// The verification record waits 100 ms for a stamp to settle, so the coarse
// clock is enough there.
ReadClock systemClock() {
    static const ReadClock clock = [] {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        const FARPROC precise = kernel != nullptr ? GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
        return precise != nullptr ? reinterpret_cast<ReadClock>(reinterpret_cast<void (*)()>(precise))
                                  : &GetSystemTimeAsFileTime;
    }();
    return clock;
}
}  // namespace

std::int64_t fileClockNow() {
    FILETIME now{};
    systemClock()(&now);
    return nanoseconds(fileTimeValue(now));
}

std::string toUtf8(const std::u16string& text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide(text.data()), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, wide(text.data()), length, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace corvane::platform

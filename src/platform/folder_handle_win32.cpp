// The Windows form of the install tree's folder handles. Every element is
// opened with NtCreateFile relative to the folder handle above it, with
// FILE_OPEN_REPARSE_POINT so a junction or symbolic link is opened itself, and
// refused when its reparse tag is a name surrogate (reparse_tags_win32.h). Files are made, renamed
// (FileRenameInformation with the destination folder's handle as root),
// removed (FileDispositionInformation), read and stamped through handles
// opened the same way.
//
// Each opened entry is also checked to be where it was asked for: its path
// must lie directly in its folder's, on the same volume. On Windows that adds nothing to the
// reparse-point check; under Wine, whose handles go through Unix symbolic
// links that only its name-based calls report as reparse points, it is what
// tells an entry that a link led elsewhere.
#include "platform/folder_handle.h"

#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
#include <sddl.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/file_rights_win32.h"
#include "platform/files_win32.h"
#include "platform/held_file_win32.h"
#include "platform/reparse_tags_win32.h"
#include "platform/wide_names_win32.h"

// In ntdll, which the program links; MinGW's winternl.h leaves it out.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                                               PIO_STATUS_BLOCK status, PVOID information, ULONG length,
                                               FILE_INFORMATION_CLASS informationClass, BOOLEAN singleEntry,
                                               PUNICODE_STRING fileName, BOOLEAN restartScan);

namespace corvane::platform {
namespace {

constexpr NTSTATUS StatusNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS StatusAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
constexpr NTSTATUS StatusNameInvalid = static_cast<NTSTATUS>(0xC0000033L);
constexpr NTSTATUS StatusNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS StatusPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
constexpr ULONG ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK FolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// FILE_NAME_INFORMATION, FILE_RENAME_INFORMATION and FILE_DISPOSITION_INFORMATION's classes.
constexpr int FileNameClass = 9;
constexpr int FileRenameClass = 10;
constexpr int FileDispositionClass = 13;
// FILE_DISPOSITION_INFORMATION_EX's class and flags.
constexpr int FileDispositionExClass = 64;
constexpr ULONG FileDispositionDelete = 0x1;
constexpr ULONG FileDispositionPosixSemantics = 0x2;

HANDLE asHandle(void* handle) { return static_cast<HANDLE>(handle); }

struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (value != nullptr) CloseHandle(value);
    }
};

// FILE_OPEN_REPARSE_POINT unless throughFilter: a reparse point is then opened
// as the file its filter presents (never used for a name surrogate, which the
// caller has refused by then).
NTSTATUS openBelow(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                   Handle& into, PSECURITY_DESCRIPTOR security = nullptr, bool* created = nullptr,
                   bool throughFilter = false, ULONG share = ShareAll) {
    if (name.size() > 0x7FFF) return StatusNameInvalid;
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, security);
    IO_STATUS_BLOCK status{};
    const NTSTATUS result = NtCreateFile(
        &into.value, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
        options | (throughFilter ? 0 : FILE_OPEN_REPARSE_POINT) | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    constexpr ULONG_PTR FileCreated = 2;  // FILE_CREATED
    if (created != nullptr && NT_SUCCESS(result) && status.Information == FileCreated) *created = true;
    return result;
}

// Where a handle's file is: its volume's serial number and its path on that
// volume (FileNameInformation). GetFinalPathNameByHandleW would give both at
// once, but Wine's fails on paths past the classic limit. An empty path: unknown.
struct Location {
    DWORD volume = 0;
    std::wstring path;
};

Location locationOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return {};
    std::string buffer(1024, '\0');
    for (;;) {
        IO_STATUS_BLOCK status{};
        const NTSTATUS result =
            NtQueryInformationFile(handle, &status, buffer.data(), static_cast<ULONG>(buffer.size()),
                                   static_cast<FILE_INFORMATION_CLASS>(FileNameClass));
        const ULONG length = *reinterpret_cast<const ULONG*>(buffer.data());
        if (NT_SUCCESS(result)) {
            return {information.dwVolumeSerialNumber,
                    std::wstring(reinterpret_cast<const wchar_t*>(buffer.data() + sizeof(ULONG)),
                                 length / sizeof(wchar_t))};
        }
        if (result != static_cast<NTSTATUS>(0x80000005L) || length + sizeof(ULONG) <= buffer.size()) return {};
        buffer.resize(length + sizeof(ULONG));  // STATUS_BUFFER_OVERFLOW: the length is known now
    }
}

// True when the entry lies directly in the folder: on its volume, and its path
// the folder's with one element more.
bool liesIn(const Location& folder, const Location& entry) {
    if (folder.path.empty() || entry.path.empty() || folder.volume != entry.volume) return false;
    std::wstring parent = folder.path;
    if (parent.back() != L'\\') parent += L'\\';
    const std::wstring& path = entry.path;
    if (path.size() <= parent.size() || path.find(L'\\', parent.size()) != std::wstring::npos) return false;
    return CompareStringOrdinal(parent.c_str(), static_cast<int>(parent.size()), path.c_str(),
                                static_cast<int>(parent.size()), TRUE) == CSTR_EQUAL;
}

bool liesIn(HANDLE folder, HANDLE entry) { return liesIn(locationOf(folder), locationOf(entry)); }

// Zero times in FILE_BASIC_INFO leave them as they are; zero attributes would
// too, so "none" is written as FILE_ATTRIBUTE_NORMAL.
bool setAttributes(HANDLE entry, DWORD attributes) {
    FILE_BASIC_INFO change{};
    change.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(entry, FileBasicInfo, &change, sizeof change) != FALSE;
}

// True when the entry (opened itself, not followed) is a link: a symbolic
// link, a junction or another name surrogate; or when that cannot be read.
bool redirects(HANDLE entry, bool* folder = nullptr) {
    FILE_ATTRIBUTE_TAG_INFO information{};
    if (!GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &information, sizeof information)) return true;
    if (folder != nullptr) *folder = (information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return redirectsName(information.FileAttributes, information.ReparseTag);
}

// Any reparse point at all, a name surrogate or not: the updater's own spools,
// and the folders it removes, never are one. Also true when that cannot be read.
bool isReparsePoint(HANDLE entry) {
    FILE_ATTRIBUTE_TAG_INFO information{};
    if (!GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &information, sizeof information)) return true;
    return (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// NTFS refuses to delete a read-only file or to rename another over it. Clears
// the attribute of an entry opened with FILE_WRITE_ATTRIBUTES; returns the
// attributes it had when it was set and is now cleared, else 0.
DWORD clearReadOnly(HANDLE entry) {
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return 0;
    }
    const DWORD had = basic.FileAttributes;
    return setAttributes(entry, had & ~FILE_ATTRIBUTE_READONLY) ? had : 0;
}

// True when the entry `name` of the folder is held open by another program
// without sharing delete: opening it for delete is refused for that alone.
bool targetHeld(HANDLE folder, const std::wstring& name) {
    Handle probe;
    return heldByAnother(openBelow(folder, name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, probe));
}

// The access a new file of the updater's gets instead of its folder's inherited
// one (a folder players can write often lets every user change every file in
// it): full access for its owner, the Administrators and SYSTEM, reading for
// everyone else. Made once; never freed.
PSECURITY_DESCRIPTOR ownAccess() {
    static const PSECURITY_DESCRIPTOR descriptor = [] {
        PSECURITY_DESCRIPTOR made = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"D:P(A;;FA;;;OW)(A;;FA;;;BA)(A;;FA;;;SY)(A;;FRFX;;;WD)", SDDL_REVISION_1, &made, nullptr)) {
            return PSECURITY_DESCRIPTOR{nullptr};
        }
        return made;
    }();
    return descriptor;
}

// The C library's stream over an open file; it owns the handle from here on.
std::FILE* streamOf(Handle& file, const char* mode) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.value), 0);
    if (fd < 0) return nullptr;
    file.value = nullptr;
    std::FILE* stream = _fdopen(fd, mode);
    if (stream == nullptr) _close(fd);
    return stream;
}

}  // namespace

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) CloseHandle(asHandle(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

FolderHandle::~FolderHandle() {
    if (handle_ != nullptr) CloseHandle(asHandle(handle_));
}

bool FolderHandle::isOpen() const { return handle_ != nullptr; }

FolderReach FolderHandle::open(const std::string& folder, bool createMissing, FolderHandle& into, std::error_code* why,
                               bool* made) {
    if (made != nullptr) *made = false;
    const auto failed = [why](DWORD error) {
        if (why != nullptr) *why = std::error_code(static_cast<int>(error), std::system_category());
        return FolderReach::failed;
    };
    FolderHandle current;
    const std::wstring path = wideFromLocal(folder);
    // The install folder is the current directory; an absolute path with a
    // drive (the updater's own files may be named so) is walked from the
    // drive's root the same way.
    const bool fromDrive = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    const std::wstring rootName = fromDrive ? path.substr(0, 2) + L"\\" : L".";
    const HANDLE root = CreateFileW(rootName.c_str(), FolderAccess, ShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (root == INVALID_HANDLE_VALUE) return failed(GetLastError());
    current.handle_ = root;
    // Each folder's location is learnt once: it is the parent's for the next.
    Location currentLocation = locationOf(root);
    std::size_t start = fromDrive ? 3 : 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of(L"/\\", start);
        if (end == std::wstring::npos) end = path.size();
        const std::wstring element = path.substr(start, end - start);
        start = end + 1;
        if (element.empty() || element == L".") continue;
        if (element == L"..") return FolderReach::ledAway;
        Handle next;
        const NTSTATUS status =
            openBelow(asHandle(current.handle_), element, FolderAccess, createMissing ? FILE_OPEN_IF : FILE_OPEN,
                      FILE_DIRECTORY_FILE, next, nullptr, made);
        if (status == StatusNotADirectory) return FolderReach::ledAway;
        if (!NT_SUCCESS(status)) return failed(RtlNtStatusToDosError(status));
        Location nextLocation = locationOf(next.value);
        if (redirects(next.value) || !liesIn(currentLocation, nextLocation)) return FolderReach::ledAway;
        currentLocation = std::move(nextLocation);
        FolderHandle opened;
        opened.handle_ = std::exchange(next.value, nullptr);
        current = std::move(opened);
    }
    into = std::move(current);
    return FolderReach::opened;
}

EntryStatus FolderHandle::status(const std::string& name) const {
    Handle entry;
    const NTSTATUS status =
        openBelow(asHandle(handle_), wideFromLocal(name), FILE_READ_ATTRIBUTES, FILE_OPEN, 0, entry);
    if (status == StatusNameNotFound || status == StatusPathNotFound) return {EntryKind::missing, 0};
    if (!NT_SUCCESS(status)) return {EntryKind::other, 0};
    bool folder = false;
    if (redirects(entry.value, &folder) || !liesIn(asHandle(handle_), entry.value)) return {EntryKind::link, 0};
    if (folder) return {EntryKind::folder, 0};
    if (GetFileType(entry.value) != FILE_TYPE_DISK) return {EntryKind::other, 0};
    FILE_BASIC_INFO basic{};
    const bool readOnly = GetFileInformationByHandleEx(entry.value, FileBasicInfo, &basic, sizeof basic) &&
                          (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    return {EntryKind::regularFile, readOnly ? 0444u : 0666u};
}

ReadOpen FolderHandle::openForReading(const std::string& name, std::FILE** file, std::error_code* why) const {
    const auto because = [why](DWORD error, ReadOpen outcome) {
        if (why != nullptr) *why = std::error_code(static_cast<int>(error), std::system_category());
        return outcome;
    };
    const std::wstring wide = wideFromLocal(name);
    Handle entry;
    // Without FILE_NON_DIRECTORY_FILE, so that a folder is opened and told apart
    // from a junction below.
    const NTSTATUS status = openBelow(asHandle(handle_), wide, GENERIC_READ, FILE_OPEN, FILE_SEQUENTIAL_ONLY, entry);
    if (status == StatusNameNotFound || status == StatusPathNotFound || status == StatusNameInvalid)
        return ReadOpen::missing;
    if (!NT_SUCCESS(status)) return because(RtlNtStatusToDosError(status), ReadOpen::failed);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(entry.value, FileAttributeTagInfo, &tag, sizeof tag))
        return because(GetLastError(), ReadOpen::failed);
    if (redirectsName(tag.FileAttributes, tag.ReparseTag) || !liesIn(asHandle(handle_), entry.value))
        return ReadOpen::notRegular;
    // What opening a folder as a file reports on the path's side.
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return because(ERROR_ACCESS_DENIED, ReadOpen::directory);
    if (GetFileType(entry.value) != FILE_TYPE_DISK) return ReadOpen::notRegular;
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A placeholder or deduplicated file opened as its reparse point reads
        // as the stub: opened again through its filter, and kept only if that
        // is still the same file (not a link swapped in at the name meanwhile).
        Handle through;
        if (!NT_SUCCESS(openBelow(asHandle(handle_), wide, GENERIC_READ, FILE_OPEN,
                                  FILE_SEQUENTIAL_ONLY | FILE_NON_DIRECTORY_FILE, through, nullptr, nullptr, true)) ||
            !sameFile(entry.value, through.value)) {
            return ReadOpen::notRegular;
        }
        std::swap(entry.value, through.value);
    }
    *file = streamOf(entry, "rb");
    return *file != nullptr ? ReadOpen::opened : because(ERROR_TOO_MANY_OPEN_FILES, ReadOpen::failed);
}

std::optional<FileStamp> FolderHandle::stampOf(const std::string& name) const {
    Handle entry;
    if (!NT_SUCCESS(openBelow(asHandle(handle_), wideFromLocal(name), FILE_READ_ATTRIBUTES, FILE_OPEN,
                              FILE_NON_DIRECTORY_FILE, entry)) ||
        GetFileType(entry.value) != FILE_TYPE_DISK || !liesIn(asHandle(handle_), entry.value)) {
        return std::nullopt;
    }
    return stampOfFileHandle(entry.value);
}

std::FILE* FolderHandle::createFile(const std::string& name) const {
    const PSECURITY_DESCRIPTOR security = ownAccess();
    if (security == nullptr) return nullptr;
    Handle file;
    if (!NT_SUCCESS(openBelow(asHandle(handle_), wideFromLocal(name), GENERIC_WRITE, FILE_CREATE,
                              FILE_NON_DIRECTORY_FILE, file, security))) {
        return nullptr;
    }
    return streamOf(file, "wb");
}

std::FILE* FolderHandle::openOwnFile(const std::string& name) const {
    Handle file;
    if (!NT_SUCCESS(openBelow(asHandle(handle_), wideFromLocal(name), GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                              FILE_OPEN, FILE_NON_DIRECTORY_FILE, file)) ||
        isReparsePoint(file.value) || !liesIn(asHandle(handle_), file.value)) {
        return nullptr;
    }
    // Judged on the open file: one link (a hard link would lead writes to a
    // file elsewhere), and nobody but its owner, who may write it anyway,
    // allowed to change it.
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.value, &information) || information.nNumberOfLinks != 1 ||
        !onlyThisUserMayWrite(file.value)) {
        return nullptr;
    }
    return streamOf(file, "r+b");
}

ReadOpen FolderHandle::openToStart(const std::string& name, std::FILE** file) const {
    Handle entry;
    const NTSTATUS status = openBelow(asHandle(handle_), wideFromLocal(name), GENERIC_READ | READ_CONTROL, FILE_OPEN,
                                      FILE_NON_DIRECTORY_FILE, entry, nullptr, nullptr, false, FILE_SHARE_READ);
    if (status == StatusNameNotFound || status == StatusPathNotFound) return ReadOpen::missing;
    if (status == static_cast<NTSTATUS>(0xC00000BAL)) return ReadOpen::directory;  // STATUS_FILE_IS_A_DIRECTORY
    if (!NT_SUCCESS(status)) return ReadOpen::failed;
    if (isReparsePoint(entry.value) || !liesIn(asHandle(handle_), entry.value) ||
        GetFileType(entry.value) != FILE_TYPE_DISK) {
        return ReadOpen::notRegular;
    }
    std::FILE* stream = streamOf(entry, "rb");
    if (stream == nullptr) return ReadOpen::failed;
    *file = stream;
    return ReadOpen::opened;
}

bool FolderHandle::holds(const std::string& name, const FileStamp& stamp) const {
    Handle entry;
    if (!NT_SUCCESS(openBelow(asHandle(handle_), wideFromLocal(name), FILE_READ_ATTRIBUTES, FILE_OPEN, 0, entry)))
        return false;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(entry.value, &information)) return false;
    const std::uint64_t identity =
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return information.dwVolumeSerialNumber == stamp.volume && identity == stamp.identity;
}

bool FolderHandle::move(const std::string& from, const FolderHandle& destination, const std::string& to,
                        WhileHeld whileHeld) const {
    HeldFileTries tries(whileHeld == WhileHeld::wait);
    Handle entry;
    const std::wstring source = wideFromLocal(from);
    for (;;) {
        const NTSTATUS opened =
            openBelow(asHandle(handle_), source, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, entry);
        if (NT_SUCCESS(opened)) break;
        if (!heldByAnother(opened) || !tries.pauseBeforeNextTry()) return false;
    }
    // Renaming a handle that a link led elsewhere would move what it leads to.
    if (!liesIn(asHandle(handle_), entry.value)) return false;
    const std::wstring target = wideFromLocal(to);
    // A read-only file at the target is replaced all the same: its attribute is
    // cleared first (and set again if the rename fails). Closed before the
    // rename, which refuses a target that is open.
    DWORD replacedAttributes = 0;
    {
        Handle existing;
        if (NT_SUCCESS(openBelow(asHandle(destination.handle_), target, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                 FILE_OPEN, 0, existing)) &&
            liesIn(asHandle(destination.handle_), existing.value)) {
            replacedAttributes = clearReadOnly(existing.value);
        }
    }
    const std::size_t size = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::string buffer(size, '\0');
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = asHandle(destination.handle_);
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    target.copy(rename->FileName, target.size());
    for (;;) {
        IO_STATUS_BLOCK status{};
        const NTSTATUS renamed = NtSetInformationFile(entry.value, &status, rename, static_cast<ULONG>(size),
                                                      static_cast<FILE_INFORMATION_CLASS>(FileRenameClass));
        if (NT_SUCCESS(renamed)) return true;
        // A file open at the target is never replaced, whoever holds it and
        // however, and that too reads as access denied: only a target that
        // cannot even be opened for delete is held by another for a moment.
        // One held so that it can be renamed (a running program's image) is
        // moved aside by the caller instead, at once.
        const bool held = heldByAnother(renamed) ||
                          (renamed == StatusAccessDenied && targetHeld(asHandle(destination.handle_), target));
        if (!held || !tries.pauseBeforeNextTry()) break;
    }
    if (replacedAttributes != 0) {
        Handle existing;
        if (NT_SUCCESS(openBelow(asHandle(destination.handle_), target, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                 FILE_OPEN, 0, existing)) &&
            liesIn(asHandle(destination.handle_), existing.value)) {
            setAttributes(existing.value, replacedAttributes);
        }
    }
    return false;
}

bool FolderHandle::removeFile(const std::string& name, WhileHeld whileHeld) const {
    return removeEntry(name, FILE_NON_DIRECTORY_FILE, whileHeld);
}

bool FolderHandle::removeEmptyFolder(const std::string& name) const {
    return removeEntry(name, FILE_DIRECTORY_FILE, WhileHeld::failAtOnce);
}

bool FolderHandle::removeLoneFile(const std::string& name) const {
    return removeEntry(name, FILE_NON_DIRECTORY_FILE, WhileHeld::failAtOnce, true);
}

namespace {

// True when the UTF-16 name ends with the ASCII suffix, letters in any case,
// and is longer than it.
bool endsWithFolded(const wchar_t* name, std::size_t length, const std::string& suffix) {
    if (length <= suffix.size()) return false;
    const auto fold = [](unsigned c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    const wchar_t* tail = name + length - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (fold(static_cast<unsigned>(tail[i])) != fold(static_cast<unsigned char>(suffix[i]))) return false;
    }
    return true;
}

}  // namespace

// NtQueryDirectoryFile lists a folder through the handle already open, where
// FindFirstFileW would open it again by name.
std::vector<std::string> FolderHandle::namesEndingWith(const std::vector<std::string>& suffixes) const {
    std::vector<std::string> names;
    constexpr ULONG BufferBytes = 64 * 1024;
    const std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[BufferBytes / sizeof(std::uint64_t)]);
    BOOLEAN restart = TRUE;
    for (;;) {
        IO_STATUS_BLOCK status{};
        // Also STATUS_NO_MORE_FILES, a warning, at the end.
        if (!NT_SUCCESS(NtQueryDirectoryFile(asHandle(handle_), nullptr, nullptr, nullptr, &status, buffer.get(),
                                             BufferBytes, FileDirectoryInformation, FALSE, nullptr, restart))) {
            break;
        }
        restart = FALSE;
        const char* at = reinterpret_cast<const char*>(buffer.get());
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(at);
            const std::size_t length = entry->FileNameLength / sizeof(wchar_t);
            for (const std::string& suffix : suffixes) {
                if (endsWithFolded(entry->FileName, length, suffix)) {
                    names.push_back(localFromWide(std::wstring(entry->FileName, length)));
                    break;
                }
            }
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
    return names;
}

// The name is freed at once where the system can (POSIX semantics, Windows 10
// 1709 on): with the classic disposition it stays taken while anyone (a
// scanner, an indexer) still holds the file open, and the next create fails.
bool FolderHandle::removeEntry(const std::string& name, unsigned long kind, WhileHeld whileHeld,
                               bool loneFileOnly) const {
    HeldFileTries tries(whileHeld == WhileHeld::wait);
    Handle entry;
    const std::wstring wide = wideFromLocal(name);
    for (;;) {
        const NTSTATUS opened = openBelow(
            asHandle(handle_), wide, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_OPEN, kind, entry);
        if (NT_SUCCESS(opened)) break;
        if (!heldByAnother(opened) || !tries.pauseBeforeNextTry()) return false;
    }
    if (!liesIn(asHandle(handle_), entry.value)) return false;
    if ((kind == FILE_DIRECTORY_FILE || loneFileOnly) && isReparsePoint(entry.value)) return false;
    // Judged and removed through the one handle: nothing swapped in at the
    // name meanwhile is what goes.
    if (loneFileOnly) {
        BY_HANDLE_FILE_INFORMATION information{};
        if (GetFileType(entry.value) != FILE_TYPE_DISK || !GetFileInformationByHandle(entry.value, &information) ||
            information.nNumberOfLinks != 1) {
            return false;
        }
    }
    const DWORD had = kind == FILE_DIRECTORY_FILE ? 0 : clearReadOnly(entry.value);
    IO_STATUS_BLOCK status{};
    ULONG flags = FileDispositionDelete | FileDispositionPosixSemantics;
    if (NT_SUCCESS(NtSetInformationFile(entry.value, &status, &flags, sizeof flags,
                                        static_cast<FILE_INFORMATION_CLASS>(FileDispositionExClass)))) {
        return true;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (NT_SUCCESS(NtSetInformationFile(entry.value, &status, &disposition, sizeof disposition,
                                        static_cast<FILE_INFORMATION_CLASS>(FileDispositionClass)))) {
        return true;
    }
    if (had != 0) setAttributes(entry.value, had);
    return false;
}

bool FolderHandle::setPermissions(const std::string& name, std::optional<unsigned> mode, unsigned) const {
    if (!mode) return true;
    Handle entry;
    bool folder = false;
    if (!NT_SUCCESS(openBelow(asHandle(handle_), wideFromLocal(name), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              FILE_OPEN, FILE_NON_DIRECTORY_FILE, entry)) ||
        redirects(entry.value, &folder) || folder || !liesIn(asHandle(handle_), entry.value)) {
        return false;
    }
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(entry.value, FileBasicInfo, &basic, sizeof basic)) return false;
    const bool readOnly = (*mode & 0222u) == 0;
    const DWORD attributes =
        readOnly ? (basic.FileAttributes | FILE_ATTRIBUTE_READONLY) : (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY);
    return attributes == basic.FileAttributes || setAttributes(entry.value, attributes);
}

}  // namespace corvane::platform

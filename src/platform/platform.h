// The platform seam: every system call of the update run that differs between
// Windows and Linux. platform_win32.cpp holds the Win32 form of each call,
// platform_posix.cpp the Linux port; the core calls nothing else platform-specific.
// Writes under the install folder go through folder_handle.h instead.
//
// Paths are narrow text relative to the current directory: on Linux the
// manifest's bytes used as they are; on Windows UTF-8, which localNameOf makes
// from the manifest's bytes, given to the wide system calls
// (wide_names_win32.h), long ones in their \\?\ form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace corvane::platform {

// Sets the C library's allocator up for a run that allocates and frees the same
// buffer sizes thousands of times on several threads. Called once, first thing.
void tuneAllocator();

// Gives the pages the allocator holds free back to the system. The thresholds
// tuneAllocator sets keep freed memory for reuse, which a run that has just let
// go of tens of MiB at once (the manifest's text and parse tree, the workers'
// scratch) does not want: it would stay in the peak. Costs a few milliseconds.
void returnFreedMemory();

// Ends the process at once with exit code 0; detached threads do not hold it.
[[noreturn]] void exitProcess();

// The cores this process may run on (its affinity: a process started under
// taskset or a job's affinity sees only its own), at least 1.
unsigned usableCoreCount();

// Millisecond tick count, 32 bits, wrapping (timeGetTime / CLOCK_MONOTONIC).
std::uint32_t tickCount();

// Sets a variable for the client (SetEnvironmentVariableW on Windows; on Linux
// kept for the client's start, the process's own environment untouched, so any
// thread may call it while another reads the environment). Failures are ignored.
void setEnvironmentVariable(const char16_t* name, const std::u16string& value);

// Starts the client as a new process that inherits the environment with the
// variables set above; not waited for. `opened` is the client file (`file`,
// relative to the current directory) as FolderHandle::openToStart opened it and
// the caller judged it: what runs is that file, whatever stands at the name by
// now. On Linux the open file itself is executed (execveat on its descriptor,
// in a child made with vfork), no name looked up; so the client must be an ELF
// program: a script would need its interpreter to open it again by a name,
// which is what this start does without. On Windows through ShellExecuteExW on
// the name with the given verb, in an apartment of the calling thread's own
// (any thread may start the client), while `opened` keeps anyone from writing,
// renaming or removing the file or renaming another over it; the call returns
// once the new process holds its image, and the caller may then close `opened`.
// Failures (not executable, the shell refusing) are ignored.
void startClient(const char16_t* verb, const char16_t* file, std::FILE* opened);

// Sleeps the calling thread.
void sleepMilliseconds(std::uint32_t milliseconds);

// What opening a file for reading found at the name.
enum class ReadOpen {
    opened,      // a regular file, open
    missing,     // nothing there (or a folder on the way is missing)
    notRegular,  // a link, FIFO, socket, device (on Windows a reparse point): not opened, or closed at once
    directory,
    failed,  // something there that could not be opened
};

// Opens a regular file for binary reading without following a link at the name
// and without blocking on a FIFO or device (no-follow, non-blocking open checked
// with fstat on POSIX; an open of the reparse point itself on Windows). *file is
// set only with Opened; the caller closes it. With failed or directory, *why
// (when given) holds the system's reason.
ReadOpen openRegularFileForReading(const std::string& path, std::FILE** file, std::error_code* why = nullptr);

// Moves an open file's position to offset bytes from its start, past 2 GiB
// too. False on failure. Never throws.
bool seekFile(std::FILE* file, std::uint64_t offset);

// Opens a file for binary reading as fopen would, a link at the name followed
// (the studio's tool reads a release folder it was pointed at). Null on failure.
std::FILE* openFileForReading(const std::string& path);

// What the verification record compares to tell an unchanged file from one that
// may have changed: size, times, identity and update sequence. Times are
// nanoseconds since 1970 on both platforms. `changed` is the status change time
// (ctime on Linux, the ChangeTime on Windows). On Linux any write, truncation or
// time change sets it and no ordinary program can set it back. On Windows a
// program allowed to write a file's attributes can set its ChangeTime back, so
// there `sequence` carries what no program can: the NTFS update sequence
// number of the file's last change (0 on Linux). volume and identity are the
// device and inode on Linux, the volume serial number and file index on Windows.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    std::uint64_t volume = 0;
    std::uint64_t identity = 0;
    std::uint64_t sequence = 0;

    bool operator==(const FileStamp& other) const {
        return size == other.size && modified == other.modified && changed == other.changed && volume == other.volume &&
               identity == other.identity && sequence == other.sequence;
    }
    bool sameFile(const FileStamp& other) const { return volume == other.volume && identity == other.identity; }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamp of what is at the path, the name itself never followed through a
// link. Nothing when there is nothing there, when its metadata cannot be read,
// or when it is not of the kind asked for: a regular file (stampOfRegularFile)
// or a folder (stampOfFolder). Never throws.
std::optional<FileStamp> stampOfRegularFile(const std::string& path);
std::optional<FileStamp> stampOfFolder(const std::string& path);

// The stamp of a file open as `file`, from its handle: what was read through
// the handle is what the stamp describes, whatever a name now leads to.
// Nothing when it is not a regular file or its metadata cannot be read. Never
// throws.
std::optional<FileStamp> stampOfOpenFile(std::FILE* file);

// True when nobody but the user this process runs as (and the system's own
// administrators) may change the open file: a regular file with one link (a
// second name could be written through from elsewhere), owned on Linux by that
// user or root and writable by its owner alone (no group or other write bit);
// on Windows owned by that user, the Administrators or SYSTEM, with no entry of
// its access list that lets any other account write it, change its access or
// take it over. The file must be open with the right to read its security
// (FolderHandle::openToStart). Never throws.
bool onlyThisUserMayChange(std::FILE* file);

// True when stamps of files in the folder can vouch for their content (see
// FileStamp): always on Linux; on Windows when the folder's volume keeps update
// sequence numbers. Never throws.
bool stampsVouchForContent(const std::string& folder);

// Sets the nine permission bits of the open file to `mode` (POSIX; nothing on
// Windows, which keeps no such mode). Only the nine bits, never setuid, setgid
// or sticky. False when the change fails.
bool setPermissionsOfOpenFile(std::FILE* file, unsigned mode);

// Bytes the running account may still write on the volume that holds the
// folder (statvfs's f_bavail / GetDiskFreeSpaceExW's caller-available bytes,
// so quotas and reserved blocks count). Nothing when the system cannot tell.
// Never throws.
std::optional<std::uint64_t> freeBytesOfVolume(const std::string& folder);

// The system's clock now, in the units of FileStamp times.
std::int64_t fileClockNow();

// A manifest path's bytes as the narrow name this seam's calls take. Linux: the
// bytes as they are. Windows: the bytes read as UTF-8 when they are valid UTF-8
// (the manifest's declared encoding), else in the ANSI code page (manifests of
// older tools), returned as UTF-8; nothing when they are valid in neither,
// for no character may stand in for bytes that name nothing. Never throws
// (apart from allocation).
std::optional<std::string> localNameOf(const std::string& manifestPath);

// A manifest path's bytes with every "\" that stands as a character of its own
// written as "/", every other byte kept. On Windows a "\" byte can also be the
// second byte of a character in a double-byte ANSI code page (Japanese,
// Chinese, Korean): that one stays. Never throws (apart from allocation).
std::string withForwardSlashes(const std::string& manifestPath);

// UTF-16 to UTF-8, for the Linux side of wide system calls.
std::string toUtf8(const std::u16string& text);

}  // namespace corvane::platform

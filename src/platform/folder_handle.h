// Folders of the install tree held open, and every write under the install
// folder made relative to them. The updater runs elevated in a folder ordinary
// users can often write: whatever they plant there (a symbolic link, a junction
// or another reparse point) must never lead a folder creation, a new file, a
// rename, a removal or a mode change anywhere else, not even when it is swapped
// in while a download is in flight. So a folder is reached from the install
// folder (the current directory) one element at a time, each opened without
// following a link, and the operations then name only an entry of an open
// folder: a folder replaced after it was opened changes nothing they do.
//
// Names are the manifest's bytes: on Linux used as they are, on Windows read in
// the ANSI code page and converted once to UTF-16 for the wide system calls.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

namespace corvane::platform {

// What a name in an open folder holds, the name itself never followed.
enum class EntryKind {
    missing,
    regularFile,
    folder,
    link,   // a symbolic link, a junction or another reparse point
    other,  // a FIFO, socket or device; or something that could not be read
};

struct EntryStatus {
    EntryKind kind = EntryKind::missing;
    unsigned permissions = 0;  // the nine permission bits of a POSIX file; 0 on Windows
};

// How far opening a folder of the install tree came.
enum class FolderReach {
    opened,
    ledAway,  // an element is a link or reparse point, or a file: the folder is not the install tree's
    failed,   // an element is missing (and was not to be made) or could not be opened or made
};

class FolderHandle {
public:
    FolderHandle() = default;
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle();

    // Opens `folder` below the install folder: elements separated by "/" (on
    // Windows also "\"), empty or "." elements skipped, the empty text naming
    // the install folder itself. An absolute path ("/..." on Linux, "X:\..." on
    // Windows) is walked from its root the same way. With createMissing,
    // missing elements are made. A ".." element is never taken (ledAway);
    // callers pass checked paths. When it fails, *why (if given) holds the
    // system's reason (read-only file system, access denied...).
    static FolderReach open(const std::string& folder, bool createMissing, FolderHandle& into,
                            std::error_code* why = nullptr);

    bool isOpen() const;

    EntryStatus status(const std::string& name) const;

    // Makes a new file that was not there (a link at the name counts as there)
    // and returns it open for binary writing; null on failure. The caller
    // closes it.
    std::FILE* createFile(const std::string& name) const;

    // Opens the regular file `name` that is there, not through a link, for
    // binary reading and writing ("r+b"); null on failure. The caller closes it.
    std::FILE* openFile(const std::string& name) const;

    // Renames `from` in this folder to `to` in `destination` (often this
    // folder) in one step, replacing a file there, or a link itself, never
    // what a link leads to.
    bool move(const std::string& from, const FolderHandle& destination, const std::string& to) const;

    // Removes a file, or a link itself; never a folder, never what a link
    // leads to. False when nothing was removed.
    bool removeFile(const std::string& name) const;

    // Sets the permission bits of the regular file `name` to `mode` (when
    // given; else it keeps its own) with `added` set as well, through the file
    // opened without following a link at the name. Only the nine permission
    // bits are ever set, never setuid, setgid or sticky. Windows keeps no such
    // mode: true, nothing done. False when the name is not a regular file or
    // the change fails.
    bool setPermissions(const std::string& name, std::optional<unsigned> mode, unsigned added = 0) const;

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// A test hook at the seam: called by setPermissions between opening the file
// and changing its mode, with the folder and the name, so a test can swap a
// link in at the name in that moment. Null outside tests.
using BeforeModeChange = void (*)(const FolderHandle& folder, const std::string& name);
void setBeforeModeChangeHook(BeforeModeChange hook);

}  // namespace corvane::platform

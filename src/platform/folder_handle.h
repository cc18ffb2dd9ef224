// Folders of the install tree held open, and every write under the install
// folder, and every read of a release file, made relative to them. The updater
// runs elevated in a folder ordinary users can often write: whatever they plant
// there (a symbolic link, a junction or another reparse point) must never lead
// a folder creation, a new file, a rename, a removal or a mode change anywhere
// else, not even when it is swapped in while a download is in flight, nor have
// the updater read (and record what it read of) a file it leads to. So a folder is reached from the install
// folder (the current directory) one element at a time, each opened without
// following a link, and the operations then name only an entry of an open
// folder: a folder replaced after it was opened changes nothing they do.
//
// Names are local names (platform::localNameOf): on Linux the manifest's bytes
// used as they are, on Windows UTF-8, converted to UTF-16 for the wide system
// calls.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"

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
    // The nine permission bits of a POSIX file. On Windows a regular file's
    // read-only attribute: 0444 when set, else 0666; 0 for anything else.
    unsigned permissions = 0;
};

// What a rename or removal does when another program holds the file open
// without sharing delete (on Windows a scanner or an indexer that opened a new
// file, most often for well under a second; POSIX never refuses so): waits
// for it to let go, trying again after growing pauses, about 3 s in all; or
// fails at once, where a later run can as well do it and a wait would cost
// every such file the whole bound. A failure of any other cause (access
// denied by the file's rules, a folder at the name, a running program's
// image) fails at once either way.
enum class WhileHeld { wait, failAtOnce };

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
    // system's reason (read-only file system, access denied...). *made (if
    // given) tells whether this call made any element: a folder it made held
    // nothing before.
    static FolderReach open(const std::string& folder, bool createMissing, FolderHandle& into,
                            std::error_code* why = nullptr, bool* made = nullptr);

    bool isOpen() const;

    EntryStatus status(const std::string& name) const;

    // Opens the regular file `name` in this folder for binary reading, the
    // name itself never followed: a link there (on Windows any name surrogate,
    // or an entry a link led elsewhere) is notRegular and is not read, nor is a
    // FIFO, socket or device, and the open never blocks on one. *file is set
    // only with opened; the caller closes it. With failed or directory, *why
    // (when given) holds the system's reason. `name` is one element, never a
    // path. Never throws.
    ReadOpen openForReading(const std::string& name, std::FILE** file, std::error_code* why = nullptr) const;

    // The stamp of the regular file `name` in this folder, the name never
    // followed; nothing when it is missing, anything but a regular file, or
    // its metadata cannot be read. Never throws.
    std::optional<FileStamp> stampOf(const std::string& name) const;

    // Makes a new file that was not there (a link at the name counts as there)
    // and returns it open for binary writing; null on failure. The caller
    // closes it. Only the updater's user may write it: on Linux mode 0644 (less
    // what the umask takes); on Windows full access for its owner, the
    // Administrators and SYSTEM and reading for everyone else, in place of
    // what the folder would pass on.
    std::FILE* createFile(const std::string& name) const;

    // Opens the regular file `name` that is there, not through a link, for
    // binary reading and writing ("r+b"), only when it is the updater's own:
    // one link, owned by the user the updater runs as (on Windows also the
    // Administrators or SYSTEM), and writable by that user alone (on Windows:
    // no other account granted write access). Null for anything else (a
    // player's file, a hard link to a file elsewhere) or on failure. The caller
    // closes it.
    std::FILE* openOwnFile(const std::string& name) const;

    // Opens the regular file `name` that is there, not through a link, for
    // binary reading, to be judged and then started as it is
    // (platform::startClient): on Windows shared for reading only, so that while
    // it is open nobody writes, renames or removes it or renames another file
    // over its name, and with the right to read its owner and access list
    // (platform::onlyThisUserMayChange). *file is set only with opened; the
    // caller closes it.
    ReadOpen openToStart(const std::string& name, std::FILE** file) const;

    // True when the entry `name` is the file the stamp was taken of (same
    // volume and identity), the name itself never followed.
    bool holds(const std::string& name, const FileStamp& stamp) const;

    // Renames `from` in this folder to `to` in `destination` (often this
    // folder) in one step, replacing a file there, or a link itself, never
    // what a link leads to. On Windows a read-only file there is replaced too
    // (its attribute cleared first, and set again if the rename fails).
    bool move(const std::string& from, const FolderHandle& destination, const std::string& to,
              WhileHeld whileHeld = WhileHeld::wait) const;

    // Removes a file, or a link itself; never a folder, never what a link
    // leads to. On Windows a read-only file too. The name is free again at once
    // (on Windows with POSIX delete semantics where the system has them). False
    // when nothing was removed.
    bool removeFile(const std::string& name, WhileHeld whileHeld = WhileHeld::wait) const;

    // Removes the folder `name` when it is empty and no link; false otherwise.
    // Fails at once while the folder is held.
    bool removeEmptyFolder(const std::string& name) const;

    // The names in this folder that end with one of the suffixes (ASCII; on
    // Windows compared without regard to case) and are longer than it; nothing
    // is opened or followed. Never two calls on one handle at once: they share
    // the handle's place in the listing.
    std::vector<std::string> namesEndingWith(const std::vector<std::string>& suffixes) const;

    // Removes `name` only when it is a regular file with exactly one link,
    // the name itself never followed; false otherwise. For files the updater
    // finds rather than makes: one it made has one link, while a file with
    // more is also known by another name, maybe outside the install folder,
    // and is not the updater's to take away. Fails at once while the file is
    // held: it is a leftover, which a later run removes as well.
    bool removeLoneFile(const std::string& name) const;

    // Windows only: sets the read-only attribute of the regular file `name`
    // when `mode` has no write bit, else clears it (`added` is ignored; no
    // `mode`: true, nothing done). False when the name is not a regular file or
    // the change fails. Linux sets modes through the open file instead
    // (platform::setPermissionsOfOpenFile).
    bool setPermissions(const std::string& name, std::optional<unsigned> mode, unsigned added = 0) const;

private:
#ifdef _WIN32
    bool removeEntry(const std::string& name, unsigned long kind, WhileHeld whileHeld, bool loneFileOnly = false) const;
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace corvane::platform

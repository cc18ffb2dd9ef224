// Installation of one downloaded body. The reserved name is redirected, and the
// complete, checked body, always in a spool file beside its destination, is
// renamed over the path in one step: at every moment the path holds either the
// old file or the new one, never a cut one. Only when that rename fails (a
// running program image on Windows can be renamed but not replaced) is the old
// file moved aside first, and moved back if the new one still cannot take its
// place.
#include "install/file_installer.h"

#include <cstdio>

#include "literals/deployment.h"
#include "files/install_folder.h"
#include "files/manifest_path.h"
#include "files/spool_file.h"
#include "platform/platform.h"

namespace corvane {

namespace {

// POSIX keeps a mode per file that the manifest does not carry: a replaced file
// keeps the permission bits of the old regular file (a game's helper scripts
// stay executable), and the client is made executable so that a fresh install
// can be started. Only the nine permission bits: the updater runs as root, and
// an old file's setuid bit (or a link's target's) must not pass to bytes from
// the server. Set through the open spool, before the rename, so the new file
// appears with its mode; but nobody else may write it before it is in place
// and stamped, so bits that let others write are added only afterwards
// (widenMode), and never to the client. Windows has nothing to restore.
// Failures are ignored like every other write failure. Returns the bits still
// to add.
unsigned prepareMode(std::FILE* spool, const std::string& path, const platform::EntryStatus& previous) {
#ifndef _WIN32
    constexpr unsigned OthersWrite = 0022u;
    std::optional<unsigned> mode;
    if (previous.kind == platform::EntryKind::regularFile) mode = previous.permissions;
    const unsigned executable = path == platform::toUtf8(deployment::clientExecutable().c_str()) ? 0111u : 0u;
    if (!mode && executable == 0) return 0;
    const unsigned bits = (mode ? *mode : 0644u) | executable;
    platform::setPermissionsOfOpenFile(spool, bits & ~OthersWrite);
    // The client runs with the updater's rights: it never gets them back, or
    // the launch would refuse the fresh copy (client_launch.h).
    if (executable != 0) return 0;
    return bits & OthersWrite ? bits : 0;
#else
    (void)spool, (void)path, (void)previous;
    return 0;
#endif
}

// A body in memory (a small download, or one a caller made) takes the same way
// as a spooled one: written to the spool name first, in one call without a
// stdio buffer. Null when it cannot be.
std::unique_ptr<SpooledBody> spoolFromMemory(std::string spoolPath, const std::string& content) {
    std::FILE* file = createSpoolFile(spoolPath);
    if (file == nullptr) return nullptr;
    std::setvbuf(file, nullptr, _IONBF, 0);
    auto spooled = std::make_unique<SpooledBody>(spoolPath, file);
    const bool written = content.empty() || std::fwrite(content.data(), 1, content.size(), file) == content.size();
    if (!written || std::fflush(file) != 0) return nullptr;
    return spooled;
}

// Windows: a read-only old file stays read-only after its replacement, as a
// POSIX file keeps its mode (the move cleared the attribute so that the old
// file could be replaced). Set after the rename: a read-only spool could not
// be continued or tidied by a later run.
void keepReadOnly(const platform::FolderHandle& folder, const std::string& name,
                  const platform::EntryStatus& previous) {
#ifdef _WIN32
    if (previous.kind == platform::EntryKind::regularFile && (previous.permissions & 0222u) == 0)
        folder.setPermissions(name, previous.permissions);
#else
    (void)folder, (void)name, (void)previous;
#endif
}

// A leftover: one another program still holds is left to a later run.
void removeLeftover(const platform::FolderHandle& folder, const std::string& name) {
    if (folder.status(name).kind == platform::EntryKind::regularFile)
        folder.removeFile(name, platform::WhileHeld::failAtOnce);
}

}  // namespace

std::string installFile(std::string path, BodyResult body, std::optional<platform::FileStamp>* stamp) {
    return installFileWith(
        std::move(path), std::move(body),
        [](const platform::FolderHandle& fromFolder, const std::string& from, const platform::FolderHandle& toFolder,
           const std::string& to,
           platform::WhileHeld whileHeld) { return fromFolder.move(from, toFolder, to, whileHeld); },
        stamp);
}

std::string installFile(std::string path, std::unique_ptr<std::string> body) {
    return installFile(std::move(path),
                       body ? BodyResult(std::move(body)) : BodyResult(std::make_unique<std::string>()));
}

std::string installFileWith(std::string path, BodyResult body, const ReplaceStep& replace,
                            std::optional<platform::FileStamp>* stamp) {
    if (stamp != nullptr) stamp->reset();
    // Windows takes the name in any case for the same file.
    if (sameLocalName(path, deployment::redirectSource())) path = deployment::redirectTarget();
    // Opened now, from the install folder down: whatever verification found
    // minutes ago, a folder swapped for a link since is refused here, and one
    // swapped after this changes nothing below.
    const LocalEntry destination = splitLocalPath(toLocalPath(path));
    platform::FolderHandle folder;
    if (platform::FolderHandle::open(destination.folder, false, folder) != platform::FolderReach::opened) return {};

    std::unique_ptr<SpooledBody> spooled = body.releaseSpool();
    if (!spooled) {
        const std::unique_ptr<std::string> content = body.releaseBody();
        spooled = spoolFromMemory(spoolPathFor(path), content ? *content : std::string());
        if (!spooled) return {};  // the old file stays; the next run tries again
    }
    const LocalEntry spool = splitLocalPath(spooled->path());
    platform::FolderHandle spoolFolderHandle;
    const platform::FolderHandle* spoolFolder = &folder;
    if (spool.folder != destination.folder) {
        if (platform::FolderHandle::open(spool.folder, false, spoolFolderHandle) != platform::FolderReach::opened)
            return {};
        spoolFolder = &spoolFolderHandle;
    }

    // What is at the path, the name itself never followed: a link there is
    // replaced like a file.
    const platform::EntryStatus previous = folder.status(destination.name);
    const unsigned widerMode = prepareMode(spooled->file(), path, previous);
    // The file that was written and hashed, by its handle: what the rename
    // below put in place must be this very file, whatever a player renamed
    // over the spool's name meanwhile.
    const std::optional<platform::FileStamp> written = platform::stampOfOpenFile(spooled->file());
    if (!written) return {};
    const std::string asideName = splitLocalPath(asidePathFor(path)).name;

    // Once renamed, the body is checked to be what stands at the path, and its
    // stamp taken from the handle for the verification record.
    const auto settle = [&]() -> std::string {
        if (!folder.holds(destination.name, *written)) {
            // Not the file that was checked: it must not stay as if installed.
            folder.removeFile(destination.name);
            return {};
        }
        const bool noted = spooled->noted();
        const std::string spoolPathUsed = spooled->path();
        // The read-only attribute back first (Windows): setting it changes the
        // file's change time and sequence number, which the stamp must hold.
        keepReadOnly(folder, destination.name, previous);
        if (stamp != nullptr) *stamp = platform::stampOfOpenFile(spooled->file());
        if (widerMode != 0) platform::setPermissionsOfOpenFile(spooled->file(), widerMode);
        spooled->release();
        if (noted) removeResumeNote(spoolPathUsed);
        return path;
    };
    // The one wait for a file another program holds for a moment (a scanner
    // at the new spool or at the old file) is spent here, on the rename that
    // matters.
    using platform::WhileHeld;
    if (replace(*spoolFolder, spool.name, folder, destination.name, WhileHeld::wait)) {
        // An aside copy of an earlier run (its file was in use then, or the run
        // ended between moving it aside and removing it).
        removeLeftover(folder, asideName);
        return settle();
    }
    // The path is held (a running program): move the old file out of the way,
    // put the new one in, and if that still fails, put the old one back. The
    // steps between fail at once: the old file they move was held by nothing
    // that could let go, or the wait above has run out, and the spool was
    // free a moment ago. Putting the old file back waits again: else the path
    // would be left empty.
    if (previous.kind == platform::EntryKind::missing ||
        !replace(folder, destination.name, folder, asideName, WhileHeld::failAtOnce))
        return {};
    if (!replace(*spoolFolder, spool.name, folder, destination.name, WhileHeld::failAtOnce)) {
        replace(folder, asideName, folder, destination.name, WhileHeld::wait);
        return {};
    }
    // Fails while the old file is in use; a later run removes it.
    folder.removeFile(asideName, WhileHeld::failAtOnce);
    return settle();
}

}  // namespace corvane

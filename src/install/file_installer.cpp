// Installation of one downloaded body. The reserved name is redirected, and the
// complete, checked body, always in a spool file beside its destination, is
// renamed over the path in one step: at every moment the path holds either the
// old file or the new one, never a cut one. Only when that rename fails (a
// running program image on Windows can be renamed but not replaced) is the old
// file moved aside first, and moved back if the new one still cannot take its
// place.
#include "install/file_installer.h"

#include <cstdio>
#include <cstring>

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
// the server. Set on the spool file, opened without following a link, so the
// new file appears with its mode. Windows has nothing to restore. Failures are
// ignored like every other write failure.
void prepareMode(const platform::FolderHandle& spoolFolder, const std::string& spoolName, const std::string& path,
                 const platform::EntryStatus& previous) {
#ifndef _WIN32
    std::optional<unsigned> mode;
    if (previous.kind == platform::EntryKind::regularFile) mode = previous.permissions;
    const unsigned executable = path == platform::toUtf8(deployment::clientExecutable().c_str()) ? 0111u : 0u;
    if (mode || executable != 0) spoolFolder.setPermissions(spoolName, mode, executable);
#else
    (void)spoolFolder, (void)spoolName, (void)path, (void)previous;
#endif
}

// An in-memory body (handed over by a caller of its own) takes the same way as a
// downloaded one: written to the spool name first. Null when it cannot be.
std::unique_ptr<SpooledBody> spoolFromMemory(const std::string& spoolPath, const std::string& content) {
    std::FILE* file = createSpoolFile(spoolPath);
    if (file == nullptr) return nullptr;
    auto spooled = std::make_unique<SpooledBody>(spoolPath);
    bool written = content.empty() || std::fwrite(content.data(), 1, content.size(), file) == content.size();
    written = std::fclose(file) == 0 && written;
    if (!written) return nullptr;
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

void removeRegularFile(const platform::FolderHandle& folder, const std::string& name) {
    if (folder.status(name).kind == platform::EntryKind::regularFile) folder.removeFile(name);
}

}  // namespace

std::string installFile(std::string path, BodyResult body) {
    return installFileWith(
        std::move(path), std::move(body),
        [](const platform::FolderHandle& fromFolder, const std::string& from, const platform::FolderHandle& toFolder,
           const std::string& to) { return fromFolder.move(from, toFolder, to); });
}

std::string installFile(std::string path, std::unique_ptr<std::string> body) {
    return installFile(std::move(path),
                       body ? BodyResult(std::move(body)) : BodyResult(std::make_unique<std::string>()));
}

std::string installFileWith(std::string path, BodyResult body, const ReplaceStep& replace) {
    const std::string spoolPath = spoolPathFor(path);  // where the download itself was spooled
    if (path == deployment::redirectSource()) path = deployment::redirectTarget();
    // Opened now, from the install folder down: whatever verification found
    // minutes ago, a folder swapped for a link since is refused here, and one
    // swapped after this changes nothing below.
    const LocalEntry destination = splitLocalPath(toLocalPath(path));
    platform::FolderHandle folder;
    if (platform::FolderHandle::open(destination.folder, false, folder) != platform::FolderReach::opened) return {};

    std::unique_ptr<SpooledBody> spooled = body.releaseSpool();
    if (!spooled) {
        const std::unique_ptr<std::string> content = body.releaseBody();
        spooled = spoolFromMemory(spoolPath, content ? *content : std::string());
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
    prepareMode(*spoolFolder, spool.name, path, previous);
    const std::string asideName = splitLocalPath(asidePathFor(path)).name;

    const std::string spoolPathUsed = spooled->path();
    if (replace(*spoolFolder, spool.name, folder, destination.name)) {
        spooled->release();
        keepReadOnly(folder, destination.name, previous);
        removeResumeNote(spoolPathUsed);
        // An aside copy of an earlier run (its file was in use then, or the run
        // ended between moving it aside and removing it).
        removeRegularFile(folder, asideName);
        return path;
    }
    // The path is held (a running program): move the old file out of the way,
    // put the new one in, and if that still fails, put the old one back.
    if (previous.kind == platform::EntryKind::missing || !replace(folder, destination.name, folder, asideName))
        return {};
    if (!replace(*spoolFolder, spool.name, folder, destination.name)) {
        replace(folder, asideName, folder, destination.name);
        return {};
    }
    spooled->release();
    keepReadOnly(folder, destination.name, previous);
    removeResumeNote(spoolPathUsed);
    folder.removeFile(asideName);  // fails while the old file is in use; a later run removes it
    return path;
}

}  // namespace corvane

// Installation of one downloaded body. The reserved name is redirected, and the
// complete, checked body, always in a spool file beside its destination, is
// renamed over the path in one step: at every moment the path holds either the
// old file or the new one, never a cut one. Only when that rename fails (a
// running program image on Windows can be renamed but not replaced) is the old
// file moved aside first, and moved back if the new one still cannot take its
// place.
#include "install/file_installer.h"

#include <cstring>
#include <filesystem>

#include "deployment_literals.h"
#include "files/install_folder.h"
#include "platform/platform.h"
#include "files/manifest_path.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// POSIX keeps a mode per file that the manifest does not carry: a replaced file
// keeps the permission bits of the old regular file (a game's helper scripts
// stay executable), and the client is made executable so that a fresh install
// can be started. Only the nine permission bits: the updater runs as root, and
// an old file's setuid bit (or a link's target's) must not pass to bytes from
// the server. Set on the spool file, opened without following a link, so the
// new file appears with its mode. Windows has nothing to restore. Failures are
// ignored like every other write failure.
void prepareMode([[maybe_unused]] const std::string& spoolPath, [[maybe_unused]] const std::string& path,
                 [[maybe_unused]] const fs::file_status& previous) {
#ifndef _WIN32
    std::optional<unsigned> mode;
    if (fs::is_regular_file(previous)) mode = static_cast<unsigned>(previous.permissions() & fs::perms::all);
    UPDATER_LITERAL_ClientExecutable(client);
    const unsigned executable = path == platform::toUtf8(unscramble(client)) ? 0111u : 0u;
    if (mode || executable != 0) platform::setPermissionsNoFollow(spoolPath, mode, executable);
#endif
}

// An in-memory body (handed over by a caller of its own) takes the same way as a
// downloaded one: written to the spool name first. Null when it cannot be.
std::unique_ptr<SpooledBody> spoolFromMemory(const std::string& spoolPath, const std::string& content) {
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(spoolPath, ignored))) fs::remove(spoolPath, ignored);
    auto spooled = std::make_unique<SpooledBody>(spoolPath);
    if (!platform::writeFileNoFollow(spoolPath, content.data(), content.size())) return nullptr;
    return spooled;
}

void removeRegularFile(const std::string& path) {
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(path, ignored))) fs::remove(path, ignored);
}

}  // namespace

std::string installFile(std::string path, BodyResult body) {
    return installFileWith(std::move(path), std::move(body), platform::replaceFile);
}

std::string installFile(std::string path, std::unique_ptr<std::string> body) {
    return installFile(std::move(path),
                       body ? BodyResult(std::move(body)) : BodyResult(std::make_unique<std::string>()));
}

std::string installFileWith(std::string path, BodyResult body, const ReplaceStep& replace) {
    const std::string spoolPath = spoolPathFor(path);  // where the download itself was spooled
    UPDATER_LITERAL_RedirectSource(redirectSource);
    const char* source = unscramble(redirectSource);
    if (path.size() == std::strlen(source) && path.compare(0, path.size(), source) == 0) {
        UPDATER_LITERAL_RedirectTarget(redirectTarget);
        path = unscramble(redirectTarget);
    }
    const std::string localPath = toLocalPath(path);
    if (!parentStaysInside(fs::path(localPath))) return {};  // a planted link; the spool is dropped with body

    std::unique_ptr<SpooledBody> spooled = body.releaseSpool();
    if (!spooled) {
        const std::unique_ptr<std::string> content = body.releaseBody();
        spooled = spoolFromMemory(spoolPath, content ? *content : std::string());
        if (!spooled) return {};  // the old file stays; the next run tries again
    }

    // lstat: a link at the path is replaced like a file, never followed.
    std::error_code statusError;
    const fs::file_status previous = fs::symlink_status(localPath, statusError);
    prepareMode(spooled->path(), path, previous);
    const std::string asidePath = asidePathFor(path);

    if (replace(spooled->path(), localPath)) {
        spooled->release();
        // An aside copy of an earlier run (its file was in use then, or the run
        // ended between moving it aside and removing it).
        removeRegularFile(asidePath);
        return path;
    }
    // The path is held (a running program): move the old file out of the way,
    // put the new one in, and if that still fails, put the old one back.
    if (!fs::exists(previous) || !replace(localPath, asidePath)) return {};
    if (!replace(spooled->path(), localPath)) {
        replace(asidePath, localPath);
        return {};
    }
    spooled->release();
    std::error_code ignored;
    fs::remove(asidePath, ignored);  // fails while the old file is in use; a later run removes it
    return path;
}

}  // namespace corvane

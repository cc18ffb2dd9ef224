// Installation of one downloaded body. The reserved name is redirected, an
// existing file is renamed aside and removed (a running program image can be
// renamed but not deleted), and the body is written in binary.
#include "install/file_installer.h"

#include <cstring>
#include <filesystem>

#include "deployment_literals.h"
#include "install/install_folder.h"
#include "platform/platform.h"
#include "verify/manifest_path.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// POSIX keeps a mode per file that the manifest does not carry: a replaced file
// keeps the mode it had (a game's helper scripts stay executable), and the client
// is made executable so that a fresh install can be started. Windows has nothing
// to restore. Failures are ignored like every other write failure.
void restoreMode([[maybe_unused]] const fs::path& localPath, [[maybe_unused]] const std::string& path,
                 [[maybe_unused]] fs::perms previousMode) {
#ifndef _WIN32
    std::error_code ignored;
    if (previousMode != fs::perms::unknown) fs::permissions(localPath, previousMode, ignored);
    UPDATER_LITERAL_ClientExecutable(client);
    if (path == platform::toUtf8(unscramble(client))) {
        fs::permissions(localPath, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, ignored);
    }
#endif
}

}  // namespace

void installFile(std::string path, BodyResult body) {
    UPDATER_LITERAL_RedirectSource(redirectSource);
    const char* source = unscramble(redirectSource);
    if (path.size() == std::strlen(source) && path.compare(0, path.size(), source) == 0) {
        UPDATER_LITERAL_RedirectTarget(redirectTarget);
        path = unscramble(redirectTarget);
    }
    const fs::path localPath(toLocalPath(path));
    if (!parentStaysInside(localPath)) return;  // a planted link; the spool is dropped with body
    UPDATER_LITERAL_AsideSuffix(asideSuffix);
    const fs::path asidePath(toLocalPath(path) + unscramble(asideSuffix));

    // One lstat answers both questions for the common cases: is there something
    // (a file, or a link, dangling or not) to move aside, and which mode had it.
    std::error_code modeError;
    const fs::file_status present = fs::symlink_status(localPath, modeError);
    const fs::perms previousMode =
        fs::is_symlink(present) ? fs::status(localPath, modeError).permissions() : present.permissions();
    if (fs::exists(present)) {
        try {
            fs::rename(localPath, asidePath);
            fs::remove(asidePath);
        } catch (const std::exception&) {
            // A file in use stays under the aside name; a later run replaces it.
        }
    } else {
        // An earlier run ended between the rename and the removal.
        std::error_code ignored;
        if (fs::is_regular_file(fs::symlink_status(asidePath, ignored))) fs::remove(asidePath, ignored);
    }

    if (std::unique_ptr<SpooledBody> spooled = body.releaseSpool()) {
        // rename() replaces the name itself; a link there is never followed.
        std::error_code renameError;
        fs::rename(spooled->path(), localPath, renameError);
        if (!renameError) spooled->release();
    } else if (std::unique_ptr<std::string> content = body.releaseBody()) {
        platform::writeFileNoFollow(localPath.string(), content->data(), content->size());
    } else {
        platform::writeFileNoFollow(localPath.string(), "", 0);
    }
    restoreMode(localPath, path, modeError ? fs::perms::unknown : previousMode);
}

void installFile(std::string path, std::unique_ptr<std::string> body) {
    installFile(std::move(path), body ? BodyResult(std::move(body)) : BodyResult(std::make_unique<std::string>()));
}

}  // namespace corvane

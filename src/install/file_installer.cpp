// Installation of one downloaded body. The reserved name is redirected, an
// existing file is renamed aside and removed (a running program image can be
// renamed but not deleted), and the body is written in binary.
#include "install/file_installer.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "deployment_literals.h"
#include "verify/manifest_path.h"

namespace corvane {
namespace fs = std::filesystem;

void installFile(std::string path, std::unique_ptr<std::string> body) {
    UPDATER_LITERAL_RedirectSource(redirectSource);
    const char* source = unscramble(redirectSource);
    if (path.size() == std::strlen(source) && path.compare(0, path.size(), source) == 0) {
        UPDATER_LITERAL_RedirectTarget(redirectTarget);
        path = unscramble(redirectTarget);
    }
    const fs::path localPath(toLocalPath(path));
    UPDATER_LITERAL_AsideSuffix(asideSuffix);
    const fs::path asidePath(toLocalPath(path) + unscramble(asideSuffix));
    if (fs::exists(localPath)) {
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
    std::ofstream out(localPath, std::ios::out | std::ios::binary | std::ios::trunc);
    if (body) out.write(body->data(), static_cast<std::streamsize>(body->size()));
    body.reset();
    out.flush();
    out.close();
}

}  // namespace corvane

#include "install/install_folder.h"

#include "verify/manifest_path.h"

namespace corvane {
namespace fs = std::filesystem;

bool parentStaysInside(const fs::path& relativePath) {
    std::error_code error;
    const fs::path root = fs::canonical(fs::current_path(error), error);
    if (error) return false;
    const fs::path parent = fs::weakly_canonical(root / relativePath.parent_path(), error);
    if (error) return false;
    // Component-wise prefix: "/games/x2" is not inside "/games/x".
    auto rootIt = root.begin();
    auto it = parent.begin();
    for (; rootIt != root.end(); ++rootIt, ++it) {
        if (it == parent.end() || *it != *rootIt) return false;
    }
    return true;
}

bool isLink(const fs::path& path) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

std::string spoolPathFor(const std::string& downloadKey) { return toLocalPath(downloadKey) + ".corvane-part"; }

}  // namespace corvane

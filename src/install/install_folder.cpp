#include "install/install_folder.h"

#include "verify/manifest_path.h"

#include <string>
#include <unordered_map>

namespace corvane {
namespace fs = std::filesystem;

namespace {

bool resolvesInside(const fs::path& root, const fs::path& folder) {
    std::error_code error;
    const fs::path parent = fs::weakly_canonical(root / folder, error);
    if (error) return false;
    // Component-wise prefix: "/games/x2" is not inside "/games/x".
    auto rootIt = root.begin();
    auto it = parent.begin();
    for (; rootIt != root.end(); ++rootIt, ++it) {
        if (it == parent.end() || *it != *rootIt) return false;
    }
    return true;
}

}  // namespace

// Resolving a folder costs a dozen system calls; a release has few folders and
// many files, so each thread remembers its verdicts for as long as the current
// directory stays the same.
bool parentStaysInside(const fs::path& relativePath) {
    thread_local fs::path::string_type cachedDirectory;
    thread_local fs::path root;
    thread_local std::unordered_map<std::string, bool> verdicts;
    std::error_code error;
    const fs::path current = fs::current_path(error);
    if (error) return false;
    if (current.native() != cachedDirectory) {
        root = fs::canonical(current, error);
        if (error) return false;
        cachedDirectory = current.native();
        verdicts.clear();
    }
    const std::string folder = relativePath.parent_path().string();
    auto found = verdicts.find(folder);
    if (found != verdicts.end()) return found->second;
    const bool inside = resolvesInside(root, folder);
    verdicts.emplace(folder, inside);
    return inside;
}

bool isLink(const fs::path& path) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

std::string spoolPathFor(const std::string& downloadKey) { return toLocalPath(downloadKey) + ".corvane-part"; }

}  // namespace corvane

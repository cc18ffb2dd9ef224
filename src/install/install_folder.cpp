#include "install/install_folder.h"

#include "platform/platform.h"
#include "verify/manifest_path.h"

#include <mutex>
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
// many files, so verdicts are remembered for as long as the current directory
// stays the same. One cache for the process (never destroyed: detached workers
// may still use it while the process ends), behind a lock held only for lookups.
bool parentStaysInside(const fs::path& relativePath) {
    struct Cache {
        std::mutex lock;
        fs::path::string_type directory;
        fs::path root;
        std::unordered_map<std::string, bool> verdicts;
    };
    static Cache* const cache = new Cache();
    const fs::path::string_type current = platform::currentDirectoryName();
    if (current.empty()) return false;
    const std::string folder = relativePath.parent_path().string();
    fs::path root;
    {
        std::lock_guard<std::mutex> guard(cache->lock);
        if (current != cache->directory) {
            std::error_code error;
            fs::path resolved = fs::canonical(fs::path(current), error);
            if (error) return false;
            cache->root = std::move(resolved);
            cache->directory = current;
            cache->verdicts.clear();
        }
        auto found = cache->verdicts.find(folder);
        if (found != cache->verdicts.end()) return found->second;
        root = cache->root;
    }
    const bool inside = resolvesInside(root, folder);
    std::lock_guard<std::mutex> guard(cache->lock);
    if (cache->directory == current) cache->verdicts.emplace(folder, inside);
    return inside;
}

std::string spoolPathFor(const std::string& downloadKey) { return toLocalPath(downloadKey) + ".corvane-part"; }

}  // namespace corvane

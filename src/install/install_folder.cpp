#include "install/install_folder.h"

#include "platform/platform.h"
#include "verify/manifest_path.h"

#include <memory>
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
// stays the same. The files of a folder come one after another, so the eight
// verification workers tend to ask about the same new folder at once: the first
// resolves it and the others wait for its verdict instead of resolving it too.
// One cache for the process (never destroyed: detached workers may still use it
// while the process ends), behind a lock held only for lookups.
bool parentStaysInside(const fs::path& relativePath) {
    struct Verdict {
        std::once_flag resolved;
        bool inside = false;
    };
    struct Cache {
        std::mutex lock;
        fs::path::string_type directory;
        fs::path root;
        std::unordered_map<std::string, std::shared_ptr<Verdict>> verdicts;
    };
    static Cache* const cache = new Cache();
    const fs::path::string_type current = platform::currentDirectoryName();
    if (current.empty()) return false;
    const std::string folder = relativePath.parent_path().string();
    fs::path root;
    std::shared_ptr<Verdict> verdict;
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
        std::shared_ptr<Verdict>& slot = cache->verdicts[folder];
        if (!slot) slot = std::make_shared<Verdict>();
        verdict = slot;
        root = cache->root;
    }
    std::call_once(verdict->resolved, [&] { verdict->inside = resolvesInside(root, folder); });
    return verdict->inside;
}

std::string spoolPathFor(const std::string& downloadKey) { return toLocalPath(downloadKey) + ".corvane-part"; }

}  // namespace corvane

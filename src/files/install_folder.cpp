#include "files/install_folder.h"

#include "deployment_literals.h"

#include "platform/platform.h"
#include "files/manifest_path.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

namespace {

constexpr char SpoolSuffix[] = ".corvane-part";

bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t length = std::char_traits<char>::length(suffix);
    return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

// Written before the verification workers start and only read afterwards; empty
// for every ordinary release, so the lookups below cost nothing then. Never
// destroyed: detached workers may still read it while the process ends.
std::unordered_set<std::string>& listedWorkingNames() {
    static auto* const names = new std::unordered_set<std::string>();
    return *names;
}

std::string workingNameFor(const std::string& downloadKey, const std::string& suffix) {
    std::string key = downloadKey + suffix;
    const auto& listed = listedWorkingNames();
    while (!listed.empty() && listed.count(key) != 0) key += suffix;
    return toLocalPath(key);
}

std::string asideSuffix() {
    UPDATER_LITERAL_AsideSuffix(suffix);
    return unscramble(suffix);
}

}  // namespace

std::string spoolPathFor(const std::string& downloadKey) { return workingNameFor(downloadKey, SpoolSuffix); }

std::string asidePathFor(const std::string& downloadKey) { return workingNameFor(downloadKey, asideSuffix()); }

bool isWorkingName(const std::string& forwardSlashPath) {
    return endsWith(forwardSlashPath, SpoolSuffix) || endsWith(forwardSlashPath, asideSuffix().c_str());
}

void setListedWorkingNames(const PendingQueue& manifestEntries) {
    auto& listed = listedWorkingNames();
    listed.clear();
    for (const FileEntry& entry : manifestEntries) {
        std::string key = toForwardSlashPath(entry.path);
        if (isWorkingName(key)) listed.insert(std::move(key));
    }
}

}  // namespace corvane

#include "files/working_leftovers.h"

#include "files/install_folder.h"
#include "files/manifest_path.h"
#include "files/packed_ways.h"

namespace corvane {

std::string spooledFileOf(const std::string& name) {
    std::string base = name;
    const std::size_t spool = sizeof SpoolSuffix - 1;
    const std::size_t note = sizeof ResumeSuffix - 1;
    if (endsWithLocalName(base, ResumeSuffix)) base.resize(base.size() - note);
    if (!endsWithLocalName(base, SpoolSuffix)) return {};
    while (endsWithLocalName(base, SpoolSuffix)) base.resize(base.size() - spool);
    // A compressed copy's or a delta's spool belongs to the file it unpacks to.
    return unpackedNameOf(base);
}

void FolderLeftovers::find(const std::string& folder) {
    platform::FolderHandle handle;
    if (platform::FolderHandle::open(folder, false, handle) != platform::FolderReach::opened) return;
    for (std::string& name : handle.namesEndingWith({SpoolSuffix, std::string(SpoolSuffix) + ResumeSuffix})) {
        const std::string base = spooledFileOf(name);
        if (base.empty()) continue;
        candidates_.push_back({name, localNameKey(name), localNameKey(base), false});
    }
    if (!candidates_.empty()) folder_ = std::move(handle);
}

void FolderLeftovers::keep(const std::string& name) {
    // Read without the lock: the list is complete before the first keep.
    if (candidates_.empty()) return;
    const std::string key = localNameKey(name);
    std::lock_guard<std::mutex> guard(keepLock_);
    for (Candidate& candidate : candidates_) {
        if (candidate.baseKey == key || candidate.nameKey == key) candidate.kept = true;
    }
}

bool FolderLeftovers::keptAny() const {
    for (const Candidate& candidate : candidates_) {
        if (candidate.kept) return true;
    }
    return false;
}

std::size_t FolderLeftovers::removeUnkept() {
    std::size_t removed = 0;
    for (const Candidate& candidate : candidates_) {
        // A candidate whose removal fails is left out of the count.
        if (!candidate.kept && folder_.removeLoneFile(candidate.name)) ++removed;
    }
    return removed;
}

}  // namespace corvane

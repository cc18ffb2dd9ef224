#include "files/install_folder.h"

#include "literals/deployment.h"

#include "files/manifest_path.h"

#include <string>
#include <unordered_set>

namespace corvane {

namespace {

constexpr char SpoolSuffix[] = ".corvane-part";
constexpr char ResumeSuffix[] = ".corvane-resume";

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

std::string asideSuffix() { return deployment::asideSuffix(); }

}  // namespace

std::string spoolPathFor(const std::string& downloadKey) { return workingNameFor(downloadKey, SpoolSuffix); }

std::string asidePathFor(const std::string& downloadKey) { return workingNameFor(downloadKey, asideSuffix()); }

std::optional<std::string> openFolderOf(const std::string& localPath, platform::FolderHandle& folder) {
    LocalEntry entry = splitLocalPath(localPath);
    if (platform::FolderHandle::open(entry.folder, false, folder) != platform::FolderReach::opened) return std::nullopt;
    return std::move(entry.name);
}

std::string resumeNotePathFor(const std::string& spoolPath) {
    std::string note = spoolPath + ResumeSuffix;
    const auto& listed = listedWorkingNames();
    if (!listed.empty() && listed.count(toForwardSlashPath(note)) != 0) return {};
    return note;
}

bool isWorkingName(const std::string& forwardSlashPath) {
    return endsWith(forwardSlashPath, SpoolSuffix) || endsWith(forwardSlashPath, ResumeSuffix) ||
           endsWith(forwardSlashPath, asideSuffix().c_str());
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

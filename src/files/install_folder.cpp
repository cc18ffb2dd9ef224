#include "files/install_folder.h"

#include "literals/deployment.h"

#include "files/manifest_path.h"
#include "files/packed_ways.h"

#include <string>

namespace corvane {

namespace {

std::string asideSuffix() { return deployment::asideSuffix(); }

}  // namespace

std::string spoolPathFor(const std::string& downloadKey) { return toLocalPath(downloadKey + SpoolSuffix); }

std::string asidePathFor(const std::string& downloadKey) { return toLocalPath(downloadKey + asideSuffix()); }

std::optional<std::string> openFolderOf(const std::string& localPath, platform::FolderHandle& folder) {
    // For "data/a.bin" the folder is "data" and the name handed back "a.bin".
    LocalEntry entry = splitLocalPath(localPath);
    if (platform::FolderHandle::open(entry.folder, false, folder) != platform::FolderReach::opened) return std::nullopt;
    return std::move(entry.name);
}

std::string resumeNotePathFor(const std::string& spoolPath) { return spoolPath + ResumeSuffix; }

bool isWorkingName(const std::string& forwardSlashPath) {
    for (const std::string& suffix :
         {std::string(SpoolSuffix), std::string(ResumeSuffix), asideSuffix(), std::string(ChunkIndexSuffix),
          std::string(CompressedSuffix), std::string(DeltaSuffix)}) {
        if (endsWithLocalName(forwardSlashPath, suffix)) return true;
    }
    return false;
}

}  // namespace corvane

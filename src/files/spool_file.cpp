#include "files/spool_file.h"

#include "files/install_folder.h"
#include "files/manifest_path.h"
#include "platform/folder_handle.h"
#include "platform/platform.h"

namespace corvane {

SpooledBody& SpooledBody::operator=(SpooledBody&& other) noexcept {
    if (this != &other) {
        SpooledBody dropped(std::move(*this));
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

SpooledBody::~SpooledBody() {
    if (!path_.empty()) removeSpoolFile(path_);
}

std::FILE* createSpoolFile(const std::string& path) {
    const LocalEntry entry = splitLocalPath(path);
    platform::FolderHandle folder;
    if (platform::FolderHandle::open(entry.folder, false, folder) != platform::FolderReach::opened) return nullptr;
    if (std::FILE* file = folder.createFile(entry.name)) return file;
    if (folder.status(entry.name).kind == platform::EntryKind::folder) return nullptr;
    folder.removeFile(entry.name);
    return folder.createFile(entry.name);
}

void removeSpoolFile(const std::string& path) {
    const LocalEntry entry = splitLocalPath(path);
    platform::FolderHandle folder;
    if (platform::FolderHandle::open(entry.folder, false, folder) != platform::FolderReach::opened) return;
    if (folder.status(entry.name).kind == platform::EntryKind::regularFile) folder.removeFile(entry.name);
}

void removeLeftoverSpool(const std::string& downloadKey) {
    // Nearly every stale file has none: one look by name spares the walk to
    // its folder. The removal itself still goes through the folder handles.
    const std::string spool = spoolPathFor(downloadKey);
    if (platform::stampOfRegularFile(spool)) removeSpoolFile(spool);
}

}  // namespace corvane

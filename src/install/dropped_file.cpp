#include "install/dropped_file.h"

#include "files/install_folder.h"
#include "files/manifest_path.h"
#include "platform/folder_handle.h"

namespace corvane {

DroppedRemoval removeDroppedFile(const std::string& path, const platform::FileStamp& installed) {
    using platform::WhileHeld;
    const LocalEntry entry = splitLocalPath(toLocalPath(path));
    platform::FolderHandle folder;
    if (platform::FolderHandle::open(entry.folder, false, folder) != platform::FolderReach::opened)
        return DroppedRemoval::kept;
    const std::optional<platform::FileStamp> now = folder.stampOf(entry.name);
    if (!now || *now != installed) return DroppedRemoval::kept;
    if (folder.removeFile(entry.name, WhileHeld::failAtOnce)) return DroppedRemoval::removed;
    const std::string asideName = splitLocalPath(asidePathFor(path)).name;
    if (!folder.move(entry.name, folder, asideName, WhileHeld::failAtOnce)) return DroppedRemoval::stillThere;
    // Fails while the file is in use; a later run removes the aside copy.
    return folder.removeFile(asideName, WhileHeld::failAtOnce) ? DroppedRemoval::removed : DroppedRemoval::movedAside;
}

}  // namespace corvane

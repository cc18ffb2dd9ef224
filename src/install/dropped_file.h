// Takes away a file the updater installed for an earlier release and the
// current one no longer lists.
#pragma once

#include <string>

#include "platform/platform.h"

namespace corvane {

enum class DroppedRemoval {
    removed,     // gone
    movedAside,  // in use: moved aside, for a later run to remove
    kept,        // not as installed (the player changed or replaced it), or not reachable without a link
    stillThere,  // as installed, but neither removed nor moved aside: try again later
};

// path: the file's key (forward-slash form); installed: its stamp as the
// updater installed it. Only the regular file at the path with exactly that
// stamp goes; its folders are opened from the install folder down without
// following a link (platform::FolderHandle) and left in place, empty or not:
// nothing says the updater made them, and a player's files may share them. A
// file another program holds is moved aside under the name an aside copy of
// an install takes, which a later run's look for leftovers takes away.
DroppedRemoval removeDroppedFile(const std::string& path, const platform::FileStamp& installed);

}  // namespace corvane

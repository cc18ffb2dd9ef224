// Spools and resume notes that no download will take up again. A spool stays
// when a run is quit or killed mid-download, for the next run to continue; when
// a later release no longer lists its file, nothing ever names that spool
// again, and without this it would take its room on the disk for good.
//
// Verification lists each folder that holds a listed file once, for names of
// the spool's shape (the spool suffix, once or more, and the note's after it),
// and the workers mark those that belong to the files they check. What nobody
// marked is removed once all have finished. Folders no listed file is in are
// not walked: most launches find everything current, and a walk of the whole
// install folder (saved games, screenshots, a player's mods) would cost those
// launches far more than the spools of a dropped folder are worth.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/folder_handle.h"

namespace corvane {

class FolderLeftovers {
public:
    // Lists `folder` (a local path below the install folder; empty: the
    // install folder itself), reached without following a link. A folder that
    // cannot be reached has nothing to remove. Called once, before any keep.
    void find(const std::string& folder);

    // The manifest lists `name` in this folder: the spools and notes made for
    // it are not leftovers, nor is a file of that very name (a release from
    // before such names were refused may hold one). Safe from several threads.
    void keep(const std::string& name);

    // Removes every spool and note nobody kept: regular files with one link
    // only, through the folder handle it was listed through; a folder, a link
    // or a file with other names at a spool's name is left as it is. Returns
    // how many went.
    std::size_t removeUnkept();

    // Whether a spool or note of a listed file was found. Once keeps are done.
    bool keptAny() const;

private:
    struct Candidate {
        std::string name;
        std::string nameKey;  // localNameKey of the name
        std::string baseKey;  // localNameKey of the file it was made for
        bool kept = false;
    };
    // Held open only while there is something to judge, which is rare: a
    // handle per folder of a large release would run out of descriptors.
    platform::FolderHandle folder_;
    std::vector<Candidate> candidates_;
    std::mutex keepLock_;
};

// The file a spool or resume note was made for: the name without the note's
// suffix and every spool suffix (a spool whose name was taken doubles it), and
// of a compressed copy's or a delta's spool the file it unpacks to; on
// Windows the suffixes in any case. Empty when the name is not of that shape.
std::string spooledFileOf(const std::string& name);

}  // namespace corvane

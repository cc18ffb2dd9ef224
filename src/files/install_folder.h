// The updater's working names in the install folder, the current directory.
// Every write under it goes through platform::FolderHandle, which no link,
// junction or other reparse point leads out of it.
#pragma once

#include <optional>
#include <string>

#include "files/file_entry.h"
#include "platform/folder_handle.h"

namespace corvane {

// Opens the folder of a local path from the install folder down, never through
// a link, into `folder`, and gives the path's last element: the name to act on
// in it. Nothing when the folder cannot be reached (missing, or led away).
std::optional<std::string> openFolderOf(const std::string& localPath, platform::FolderHandle& folder);

// The updater's working names beside a release file: the spool file a download
// is written to while it arrives (beside its destination, so that installation
// is a rename on the same file system), and the aside name an old file moves to
// when it cannot be replaced in one step. A release should not hold such names;
// when a manifest lists one anyway, it is a release file like any other: never
// taken for a leftover, and never used as a working name (the suffix is then
// doubled until the name is free).
std::string spoolPathFor(const std::string& downloadKey);
// A large release file's chunk index is published beside it under this suffix.
inline constexpr char ChunkIndexSuffix[] = ".corvane-chunks";
std::string asidePathFor(const std::string& downloadKey);

// The note beside a spool file that lets a later request continue it (see
// spool_file.h): the spool's name with ".corvane-resume" added. Empty when a
// manifest lists that very name as a release file: that file then has no resume.
std::string resumeNotePathFor(const std::string& spoolPath);

// True when the forward-slash path ends with the spool, the resume note or the
// aside suffix.
bool isWorkingName(const std::string& forwardSlashPath);

// Notes which manifest paths end with a working suffix. Called once per run
// with the manifest's entries, before verification starts; the names stay
// until the next call.
void setListedWorkingNames(const PendingQueue& manifestEntries);

}  // namespace corvane

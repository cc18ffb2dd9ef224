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
// is a rename on the same file system), the note that lets a broken-off
// download continue, the aside name an old file moves to when it cannot be
// replaced in one step, the chunk index published beside a large file, and
// the compressed copy and deltas published beside a file (files/packed_ways.h).
// A manifest entry whose name ends with one of their suffixes is skipped like
// an unsafe path, so no two entries ever share a working file.
inline constexpr char SpoolSuffix[] = ".corvane-part";
inline constexpr char ResumeSuffix[] = ".corvane-resume";
inline constexpr char ChunkIndexSuffix[] = ".corvane-chunks";

std::string spoolPathFor(const std::string& downloadKey);
std::string asidePathFor(const std::string& downloadKey);

// The note beside a spool file that lets a later request continue it (see
// spool_file.h): the spool's name with ResumeSuffix added.
std::string resumeNotePathFor(const std::string& spoolPath);

// True when the forward-slash path ends with the spool, resume note, aside,
// chunk index, compressed copy or delta suffix; on Windows without regard to case (sameLocalName).
bool isWorkingName(const std::string& forwardSlashPath);

}  // namespace corvane

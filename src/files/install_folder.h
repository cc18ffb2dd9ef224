// Containment of the elevated updater: no write, rename, removal or directory
// creation may be led by a link (symbolic link, or on Windows a junction or other
// reparse point) out of the install folder, the current directory. A game folder
// is often writable by ordinary users, who could otherwise plant a link that
// turns the updater against system files.
#pragma once

#include <filesystem>
#include <string>

#include "files/file_entry.h"

namespace corvane {

// True when the folder that holds relativePath, with every link of its existing
// part resolved, lies inside the install folder. Never throws; a folder that
// cannot be resolved counts as outside.
bool parentStaysInside(const std::filesystem::path& relativePath);

// The updater's working names beside a release file: the spool file a download
// is written to while it arrives (beside its destination, so that installation
// is a rename on the same file system), and the aside name an old file moves to
// when it cannot be replaced in one step. A release should not hold such names;
// when a manifest lists one anyway, it is a release file like any other: never
// taken for a leftover, and never used as a working name (the suffix is then
// doubled until the name is free).
std::string spoolPathFor(const std::string& downloadKey);
std::string asidePathFor(const std::string& downloadKey);

// True when the forward-slash path ends with the spool or the aside suffix.
bool isWorkingName(const std::string& forwardSlashPath);

// Notes which manifest paths end with a working suffix. Called once per run
// with the manifest's entries, before verification starts; the names stay
// until the next call.
void setListedWorkingNames(const PendingQueue& manifestEntries);

}  // namespace corvane

// Containment of the elevated updater: no write, rename, removal or directory
// creation may be led by a link (symbolic link, or on Windows a junction or other
// reparse point) out of the install folder, the current directory. A game folder
// is often writable by ordinary users, who could otherwise plant a link that
// turns the updater against system files.
#pragma once

#include <filesystem>
#include <string>

namespace corvane {

// True when the folder that holds relativePath, with every link of its existing
// part resolved, lies inside the install folder. Never throws; a folder that
// cannot be resolved counts as outside.
bool parentStaysInside(const std::filesystem::path& relativePath);

// The name a large download is spooled to while it arrives: beside its
// destination, so that installation is a rename on the same file system.
std::string spoolPathFor(const std::string& downloadKey);

}  // namespace corvane

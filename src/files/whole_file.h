// Small files of the updater's own in the install folder (the verification
// record, the accepted serial), read and written whole.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace corvane {

// The content of the regular file at the local path, when it is there, is no
// link, and holds at most maxBytes; nothing otherwise.
std::optional<std::string> readWholeFile(const std::string& localPath, std::size_t maxBytes);

// The same for a file that counts only when it is the updater's own: reached
// through the install folder's handles (platform::FolderHandle::openOwnFile),
// one link, owned by the user the updater runs as and writable by nobody else.
// A file anyone else could have written gives nothing, as a missing one does.
std::optional<std::string> readOwnWholeFile(const std::string& localPath, std::size_t maxBytes);

// Replaces the file at the local path with content in one step: written first
// to `<path>.new`, made afresh, and renamed over the path, so a reader finds
// the old content or the new, never a cut one. Never through a link, and never
// led out of the install folder by one. The new file is the updater's own
// (FolderHandle::createFile): a file with more names, or another owner, that
// stood at the path is replaced, not written through. False when the file was
// not replaced.
bool writeWholeFile(const std::string& localPath, const std::string& content);

// The same with the content handed over in pieces, so that a large file is
// never held whole in memory: `produce` calls its sink once per piece, in
// order, and returns false to give the write up (the old file then stays).
using ContentSink = std::function<bool(const char* data, std::size_t size)>;
bool writeWholeFile(const std::string& localPath, const std::function<bool(const ContentSink&)>& produce);

}  // namespace corvane

// Puts one downloaded file in place: redirects the reserved name and renames
// the body's spool file over the path in one step; a file in use that cannot be
// replaced so is moved aside first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/http_request.h"
#include "platform/folder_handle.h"

namespace corvane {

// path: the DownloadSet key (forward-slash form). Ownership of the body passes
// here; it is released after installing (an in-memory body is written to the
// spool name first). Every failure (rename, remove, write) is absorbed and leaves
// the old file, or nothing, at the path; the next run's verification sees the
// file differ. The folders are opened afresh from the install folder down,
// without following a link (platform::FolderHandle): nothing is done for a path
// that a link, junction or file on the way leads out of the install tree, and a
// link at the path itself is replaced, never written through. After the rename
// the file at the path must be the very file the body was written to (its open
// handle's identity); anything else renamed in under the spool's name is
// removed from the path and the install has failed. body.checkedMd5() is the
// digest of what is installed, when checked. Returns the path (DownloadSet
// form) whose file now holds the body: `path`, or the redirect target; empty
// when the old file, or nothing, stays. With `stamp`, the installed file's
// stamp, taken from its handle once it stands at the path (nothing when not
// installed).
std::string installFile(std::string path, BodyResult body, std::optional<platform::FileStamp>* stamp = nullptr);
std::string installFile(std::string path, std::unique_ptr<std::string> body);

// The one step that puts a file under a name, replacing what is there
// (platform::FolderHandle::move, which is told whether to wait for a file
// another program holds); true on success. Tests pass one that fails.
using ReplaceStep =
    std::function<bool(const platform::FolderHandle& fromFolder, const std::string& from,
                       const platform::FolderHandle& toFolder, const std::string& to, platform::WhileHeld whileHeld)>;
std::string installFileWith(std::string path, BodyResult body, const ReplaceStep& replace,
                            std::optional<platform::FileStamp>* stamp = nullptr);

}  // namespace corvane

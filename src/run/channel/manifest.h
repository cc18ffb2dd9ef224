// The update manifest: its URL, and its body turned into PendingQueue.
#pragma once

#include <optional>
#include <string>

#include "files/file_entry.h"

namespace corvane {

// BaseUrl followed by the manifest's built-in name.
std::string manifestUrl(const std::string& baseUrl);

// Parses the body (up to its first NUL, as UTF-8, a byte-order mark skipped) and
// appends one FileEntry per file child of the top-level files element, in
// document order. False when the body is not a well-formed document (empty, or
// no element): the run then ends quietly. With serial, also gives the files
// element's serial attribute as written (nullopt when it has none); with
// channel, its channel attribute the same way.
bool parseManifest(std::string body, PendingQueue& queue, std::optional<std::string>* serial = nullptr,
                   std::optional<std::string>* channel = nullptr);

}  // namespace corvane

// The records shared by the manifest, the verification pool and the scheduler.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace corvane {

// One manifest entry: relative path and expected digest text, both exactly as in
// the manifest.
struct FileEntry {
    std::string path;
    std::string digest;
};

using PendingQueue = std::deque<FileEntry>;

// Forward-slash path -> download URL, in byte-wise key order.
using DownloadSet = std::map<std::string, std::string>;

}  // namespace corvane

// The records shared by the manifest, the verification pool and the scheduler.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "files/expected_digest.h"

namespace corvane {

// One manifest entry: relative path and expected digest text, both exactly as in
// the manifest, and the optional SHA-256 of the body (lower-case hex; empty when
// absent or not 64 hex digits).
struct FileEntry {
    std::string path;
    std::string digest;
    std::string sha256{};
};

using PendingQueue = std::deque<FileEntry>;

// Forward-slash path -> download URL, in byte-wise key order.
using DownloadSet = std::map<std::string, std::string>;

// Forward-slash path -> what its downloaded body must hash to, for the entries
// of DownloadSet.
using ExpectedDigests = std::unordered_map<std::string, ExpectedDigest>;

}  // namespace corvane

// What an update run would download into an install folder, found the way the
// updater finds it, without writing anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::tools {

enum class CheckReason { missing, differs, unreadable, unsafe };

// The way an update would fetch a file, the cheapest the manifest offers for
// the copy at hand, as the updater chooses it.
enum class CheckWay { delta, compressed, chunks, whole };

struct CheckFinding {
    std::string path;  // the forward-slash path, as the updater keys its downloads
    CheckReason reason;
    CheckWay way = CheckWay::whole;
    // The bytes that way fetches as the manifest lists them (for chunks, the
    // plan's, its index included, when the index beside the manifest could be
    // read; else the file's size: at most that many); -1 when the manifest
    // lists no size.
    std::int64_t bytes = -1;
};

struct CheckResult {
    std::vector<CheckFinding> findings;  // byte-wise path order, each path once
    std::size_t current = 0;             // manifest entries whose local file matches
};

// The word printed for a reason: "missing", "differs", "unreadable", "unsafe".
// Never throws.
const char* reasonName(CheckReason reason);
// "delta", "compressed", "chunks", "whole". Never throws.
const char* wayName(CheckWay way);

// Reads the manifest file with the updater's own parser and compares every entry
// with the install folder: missing (no such name), differs (digest not equal to
// the manifest's text), unreadable (the name exists but is no readable file; the
// updater would stop with a failure), unsafe (the updater skips the entry).
// Throws std::runtime_error when the manifest cannot be read or does not parse.
CheckResult checkInstall(const std::filesystem::path& installDir, const std::filesystem::path& manifestFile);

}  // namespace corvane::tools

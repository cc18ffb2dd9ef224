// What an update run would download into an install folder, found the way the
// updater finds it, without writing anything.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::tools {

enum class CheckReason { missing, differs, unreadable, unsafe };

struct CheckFinding {
    std::string path;  // the forward-slash path, as the updater keys its downloads
    CheckReason reason;
};

struct CheckResult {
    std::vector<CheckFinding> findings;  // byte-wise path order, each path once
    std::size_t current = 0;             // manifest entries whose local file matches
};

// The word printed for a reason: "missing", "differs", "unreadable", "unsafe".
// Never throws.
const char* reasonName(CheckReason reason);

// Reads the manifest file with the updater's own parser and compares every entry
// with the install folder: missing (no such name), differs (digest not equal to
// the manifest's text), unreadable (the name exists but is no readable file; the
// updater would stop with a failure), unsafe (the updater skips the entry).
// Throws std::runtime_error when the manifest cannot be read or does not parse.
CheckResult checkInstall(const std::filesystem::path& installDir, const std::filesystem::path& manifestFile);

}  // namespace corvane::tools

// Walking a release folder: which files a manifest lists, and which parts of the
// tree the updater could not install safely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "exclude_filter.h"

namespace corvane::tools {

struct ReleaseFile {
    std::string path;                // forward-slash, relative to the release folder
    std::filesystem::path location;  // where to read it
    std::uintmax_t size = 0;
};

struct ScanSettings {
    ExcludeFilter excludes{{}};
    // The manifest being written, when it lies in the release folder: it and the
    // temporary files of an earlier interrupted write are not release files.
    std::filesystem::path output;
    // The name the updater fetches the manifest under; a release file of that
    // name at the top would be shadowed by the manifest.
    std::string manifestName;
    // The updater's own files at the top of an install folder (its verification
    // record): never release files, whatever the folder holds.
    std::vector<std::string> updaterFiles;
};

// Every problem found in the tree, one line each ("path: why").
class ReleaseRefused : public std::runtime_error {
public:
    explicit ReleaseRefused(std::vector<std::string> problems);
    const std::vector<std::string>& problems() const { return problems_; }

private:
    std::vector<std::string> problems_;
};

// The release's regular files in byte-wise order of their forward-slash paths.
// A symbolic link is followed when it leads to a file or folder inside the
// release. Throws ReleaseRefused listing every unsafe entry (link leading out,
// broken link or link loop, a name with a control character, a backslash or
// invalid UTF-8, a path the updater would skip as unsafe, something that is
// neither file nor folder, a file shadowed by the manifest), and
// std::filesystem::filesystem_error when the folder cannot be read.
std::vector<ReleaseFile> scanRelease(const std::filesystem::path& releaseDir, const ScanSettings& settings);

}  // namespace corvane::tools

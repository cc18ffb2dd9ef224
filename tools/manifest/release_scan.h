// Walking a release folder: which files a manifest lists, and which parts of the
// tree the updater could not install safely.
#pragma once

#include <cstddef>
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
    // The manifest's signature beside it, when the manifest lies in the release
    // folder: like the manifest, not a release file.
    std::filesystem::path signature;
    // The name the updater fetches the manifest under; a release file of that
    // name at the top would be shadowed by the manifest.
    std::string manifestName;
    // Paths longer than Windows' classic limit allows are refused unless set.
    bool allowLongPaths = false;
    // A release for the Linux program only: names Windows cannot store, and names
    // differing only in case, are published.
    bool allowNonWindowsNames = false;
    // The updater's own files at the top of an install folder (its verification
    // record, a signed channel's serial, its run log, and the temporary names
    // they are written under): never release files, whatever the folder holds.
    std::vector<std::string> updaterFiles;
    // Symbolic links are left out (their paths gathered in skippedLinks, when
    // given) instead of followed or refused.
    bool skipLinks = false;
    std::vector<std::string>* skippedLinks = nullptr;
};

// The longest release path, in UTF-16 units, that the tool accepts without
// allowLongPaths: Windows' classic limit is 260 units for the whole path, and
// 59 are left for the install folder ("C:\Program Files (x86)\Studio\Game\"
// is 35), the updater's working suffix (13) and the terminator.
inline constexpr std::size_t ClassicPathBudget = 200;

// Where the signature of a manifest file goes: beside it, its name followed by
// ".sig", as the updater requests it.
std::filesystem::path signatureFileOf(const std::filesystem::path& manifestFile);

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
// invalid UTF-8, a path the updater would skip as unsafe, a name Windows cannot
// store (windowsNameProblem) and names that differ only in case within one folder
// unless allowNonWindowsNames,
// a path longer than ClassicPathBudget unless allowed, something that is neither
// file nor folder, a file shadowed by the manifest), and
// std::filesystem::filesystem_error when the folder cannot be read.
std::vector<ReleaseFile> scanRelease(const std::filesystem::path& releaseDir, const ScanSettings& settings);

}  // namespace corvane::tools

#include "install_check.h"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "updater_files.h"
#include "run/channel/manifest.h"
#include "verify/file_digest.h"
#include "files/manifest_path.h"

namespace corvane::tools {
namespace fs = std::filesystem;

const char* reasonName(CheckReason reason) {
    switch (reason) {
        case CheckReason::missing:
            return "missing";
        case CheckReason::differs:
            return "differs";
        case CheckReason::unreadable:
            return "unreadable";
        case CheckReason::unsafe:
            return "unsafe";
    }
    return "?";
}

namespace {

std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the manifest " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Nothing when the local file is current. Judged as the updater's verification
// does: a link, FIFO, socket or device is never read and differs; a folder is
// unreadable.
std::optional<CheckReason> judge(const fs::path& local, const std::string& expected) {
    try {
        const std::optional<std::string> digest = computeFileDigestIfPresent(local.string());
        if (digest && *digest == expected) return std::nullopt;
        std::error_code error;
        if (!digest && !fs::exists(fs::symlink_status(local, error))) return CheckReason::missing;
        return CheckReason::differs;
    } catch (const std::exception&) {
        return CheckReason::unreadable;
    }
}

}  // namespace

CheckResult checkInstall(const fs::path& installDir, const fs::path& manifestFile) {
    PendingQueue entries;
    if (!parseManifest(readWholeFile(manifestFile), entries)) {
        throw std::runtime_error(manifestFile.string() + " is not a well-formed XML document");
    }
    // Keyed like the updater's download set: one finding per forward-slash path,
    // a later entry for the same path winning.
    std::map<std::string, CheckReason> findings;
    CheckResult result;
    for (const FileEntry& entry : entries) {
        const std::string key = toForwardSlashPath(entry.path);
        // The updater's own files, never part of a release.
        if (isUpdaterOwnFile(key)) continue;
        if (!isSafeManifestPath(entry.path)) {
            findings[key] = CheckReason::unsafe;
            continue;
        }
        std::optional<CheckReason> reason = judge(installDir / toLocalPath(entry.path), entry.digest);
        if (reason) {
            findings[key] = *reason;
        } else {
            ++result.current;
        }
    }
    for (const auto& [path, reason] : findings) result.findings.push_back(CheckFinding{path, reason});
    return result;
}

}  // namespace corvane::tools

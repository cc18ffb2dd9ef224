#include "install_check.h"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "updater_files.h"
#include "run/channel/manifest.h"
#include "verify/file_digest.h"
#include "files/expected_digest.h"
#include "files/manifest_path.h"
#include "files/packed_ways.h"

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

const char* wayName(CheckWay way) {
    switch (way) {
        case CheckWay::delta:
            return "delta";
        case CheckWay::compressed:
            return "compressed";
        case CheckWay::chunks:
            return "chunks";
        case CheckWay::whole:
            return "whole";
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

// The way the updater takes for a stale entry, given the MD5 of the regular
// file at its path (none: no such file): the delta from that very version,
// else the compressed copy, else the chunk patch from an old copy, else the
// file whole; the smaller ways need the listed size and an MD5 to check.
void chooseWay(const FileEntry& entry, const std::optional<std::string>& held, CheckFinding& finding) {
    finding.bytes = entry.size == UnlistedSize ? -1 : entry.size;
    const bool packable = entry.size != UnlistedSize && !entry.digest.empty();
    if (packable && held && entry.size <= DeltaFileLimit) {
        for (const DeltaCopy& delta : entry.packed->deltas) {
            if (delta.baseMd5 != normalisedHexDigest(*held, 32)) continue;
            finding.way = CheckWay::delta;
            finding.bytes = delta.copy.size;
            return;
        }
    }
    if (packable && entry.packed->compressed.usable()) {
        finding.way = CheckWay::compressed;
        finding.bytes = entry.packed->compressed.size;
        return;
    }
    if (!entry.chunks.empty() && held) finding.way = CheckWay::chunks;
}

// Nothing when the local file is current. Judged as the updater's verification
// does: a link, FIFO, socket or device is never read and differs; a folder is
// unreadable. `held` gets the MD5 of a regular file at the path.
std::optional<CheckReason> judge(const fs::path& local, const ListedMd5& expected, std::optional<std::string>& held) {
    try {
        const std::optional<std::string> digest = computeFileDigestIfPresent(local.string());
        held = digest;
        if (digest && expected.isDigestText(*digest)) return std::nullopt;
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
    std::map<std::string, CheckFinding> findings;
    CheckResult result;
    for (const FileEntry& entry : entries) {
        const std::string key = toForwardSlashPath(entry.path);
        // The updater's own files, never part of a release.
        if (isUpdaterOwnFile(key)) continue;
        if (!isSafeManifestPath(entry.path)) {
            findings[key] = CheckFinding{key, CheckReason::unsafe};
            continue;
        }
        std::optional<std::string> held;
        std::optional<CheckReason> reason = judge(installDir / toLocalPath(entry.path), entry.digest, held);
        if (reason) {
            CheckFinding finding{key, *reason};
            chooseWay(entry, held, finding);
            findings[key] = std::move(finding);
        } else {
            ++result.current;
        }
    }
    for (auto& [path, finding] : findings) result.findings.push_back(std::move(finding));
    return result;
}

}  // namespace corvane::tools

#include "install_check.h"

#include <cryptopp/sha.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "hex_digest.h"
#include "updater_files.h"
#include "run/channel/manifest.h"
#include "verify/file_digest.h"
#include "files/chunk_index.h"
#include "files/content_chunker.h"
#include "files/expected_digest.h"
#include "files/install_folder.h"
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

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The bytes a chunk patch of the file at local would fetch, its index
// included, counted as the updater's plan counts them before it asks for a
// range: every chunk of the new file the old one lacks. Nothing when the
// index published beside the manifest is missing or not the one the entry
// names, the old file cannot be read, or the patch would give way as too
// little in common (reusing less than a twentieth).
std::optional<std::int64_t> chunkPatchBytes(const FileEntry& entry, const fs::path& releaseDir, const fs::path& local) {
    std::ifstream in(releaseDir / (toLocalPath(entry.path) + ChunkIndexSuffix), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    const std::string bytes = content.str();
    const std::optional<std::size_t> length = chunkIndexLength(bytes);
    if (!length || *length > bytes.size() ||
        hexOf<CryptoPP::SHA256>(bytes.substr(0, *length)) != normalisedHexDigest(entry.chunks, 64))
        return std::nullopt;
    const std::optional<ChunkIndex> index = parseChunkIndex(bytes.substr(0, *length));
    if (!index) return std::nullopt;
    std::unique_ptr<std::FILE, FileCloser> old(std::fopen(local.string().c_str(), "rb"));
    if (!old) return std::nullopt;
    std::set<std::pair<ChunkHash, std::uint32_t>> had;
    if (!chunkStream(old.get(), index->params,
                     [&](std::uint64_t, std::uint32_t size, const ChunkHash& hash) { had.emplace(hash, size); }))
        return std::nullopt;
    std::uint64_t reused = 0;
    for (const ChunkEntry& chunk : index->chunks)
        if (had.count({chunk.hash, chunk.length}) != 0) reused += chunk.length;
    if (reused == 0 || reused * 20 < index->fileSize) return std::nullopt;
    // The updater's first ask of an index takes up to 64 KiB of the file,
    // hints included, before it plans.
    const std::size_t indexFetched = std::max<std::size_t>(*length, std::min<std::size_t>(bytes.size(), 64u << 10));
    return static_cast<std::int64_t>(indexFetched + (index->fileSize - reused));
}

// The way the updater takes for a stale entry, given the MD5 of the regular
// file at its path (none: no such file): the delta from that very version,
// else the chunk patch from an old copy when it fetches fewer bytes than the
// compressed copy, else the compressed copy, else the file whole; the smaller
// ways need the listed size and an MD5 to check.
void chooseWay(const FileEntry& entry, const std::optional<std::string>& held, const fs::path& releaseDir,
               const fs::path& local, CheckFinding& finding) {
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
    const bool compressed = packable && entry.packed->compressed.usable();
    if (!entry.chunks.empty() && held) {
        const std::optional<std::int64_t> patch = chunkPatchBytes(entry, releaseDir, local);
        if (patch && (!compressed || *patch < entry.packed->compressed.size)) {
            finding.way = CheckWay::chunks;
            finding.bytes = *patch;
            return;
        }
        // An index that cannot be read here may still be on the server: at
        // most the file whole.
        if (!patch && !compressed) finding.way = CheckWay::chunks;
    }
    if (compressed) {
        finding.way = CheckWay::compressed;
        finding.bytes = entry.packed->compressed.size;
    }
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
            chooseWay(entry, held, manifestFile.parent_path(), installDir / toLocalPath(entry.path), finding);
            findings[key] = std::move(finding);
        } else {
            ++result.current;
        }
    }
    for (auto& [path, finding] : findings) result.findings.push_back(std::move(finding));
    return result;
}

}  // namespace corvane::tools

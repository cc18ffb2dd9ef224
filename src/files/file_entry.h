// The records shared by the manifest, the verification pool and the scheduler.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "files/download_set.h"
#include "files/expected_digest.h"
#include "files/listed_digest.h"
#include "files/listed_size.h"
#include "files/old_cut.h"
#include "files/packed_ways.h"

namespace corvane {

// One manifest entry: relative path exactly as in the manifest, the MD5 its
// hash attribute lists (empty when that is not 32 hex digits: no file matches
// it and its body is not checked), the optional SHA-256 of the body (empty
// when absent or not 64 hex digits) and the optional size in bytes.
struct FileEntry {
    std::string path;
    ListedMd5 digest;
    ListedSha256 sha256{};
    std::int64_t size = UnlistedSize;
    // SHA-256 of the file's chunk index (empty when absent or not 64 hex
    // digits): the file may be patched from an old copy.
    ListedSha256 chunks{};
    // A compressed copy and deltas from earlier versions, when published.
    ListedPackedWays packed{};
};

using PendingQueue = std::deque<FileEntry>;

// Forward-slash path -> what its downloaded body must hash to, for the entries
// of DownloadSet.
using ExpectedDigests = std::unordered_map<std::string, ExpectedDigest>;

// Forward-slash path -> the size its manifest entry lists, for the entries of
// DownloadSet that list one.
using ListedSizes = std::unordered_map<std::string, std::int64_t>;

// A stale entry's chunk index, and whether an old regular file stands at its
// path: such a file can be patched from it and lend chunks to the others.
struct PatchIndex {
    std::string digest;  // SHA-256 of the index, lower-case hex
    bool oldFile = false;
    std::shared_ptr<const OldCut> oldCut{};  // the old file's chunks, when verification cut them
};

// Forward-slash path -> its chunk index, for the entries of DownloadSet that
// name one: the ones a download may patch, from their own old file or from
// the old files of the others.
using PatchIndexes = std::unordered_map<std::string, PatchIndex>;

// The smaller ways verification found for a stale entry: the delta from the
// very version it found at the path (its MD5 is the delta's base), and the
// compressed copy. Either may be unusable (none).
struct PackedFetch {
    DeltaCopy delta;
    PackedCopy compressed;
    std::int64_t size = UnlistedSize;  // the new file's listed size: the bound of what unpacks
};

// Forward-slash path -> its smaller ways, for the entries of DownloadSet that
// have one.
using PackedFetches = std::unordered_map<std::string, PackedFetch>;

// Forward-slash paths of DownloadSet whose spool a broken-off transfer left and
// verification kept to be continued. Any other path's first request knows no
// spool stands at its spool name and spares the looks for one.
using KeptSpools = std::unordered_set<std::string>;

}  // namespace corvane

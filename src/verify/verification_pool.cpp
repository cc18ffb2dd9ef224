// Eight workers drain PendingQueue; only the queue pop, the DownloadSet insertion
// and the final count are under a lock, so eight files hash in parallel.
#include "verify/verification_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "files/chunk_index.h"
#include "files/install_folder.h"
#include "files/manifest_path.h"
#include "files/spool_file.h"
#include "verify/file_digest.h"

namespace corvane {

VerificationContext::VerificationContext(std::shared_ptr<VerificationShared> shared)
    : queueLock(shared->queueLock),
      pendingQueue(shared->pendingQueue),
      workersDone(shared->workersDone),
      baseUrl(shared->baseUrl),
      setLock(shared->setLock),
      downloadSet(shared->downloadSet),
      keepAlive(std::move(shared)) {}

namespace {

std::atomic<BeforeHashing> beforeHashing{nullptr};

// Makes the folder that will hold the file, with every missing one above it,
// each reached without following a link. One worker per folder and run walks
// to it; the others wait for its verdict. False when a link or a file on the
// way leads out of the install tree (the entry is then left alone); a folder
// that cannot be made fails the run, whichever worker meets it. *made tells
// whether this run made the folder.
bool prepareParentFolder(VerificationShared& shared, const std::string& localPath, bool& made) {
    made = false;
    const std::string folder = splitLocalPath(localPath).folder;
    if (folder.empty()) return true;  // the install folder itself
    std::shared_ptr<VerificationShared::PreparedFolder> prepared;
    {
        std::lock_guard<std::mutex> guard(shared.folderLock);
        auto& slot = shared.preparedFolders[folder];
        if (!slot) slot = std::make_shared<VerificationShared::PreparedFolder>();
        prepared = slot;
    }
    std::call_once(prepared->walked, [&] {
        platform::FolderHandle handle;
        prepared->reach = platform::FolderHandle::open(folder, true, handle, &prepared->why, &prepared->made);
    });
    if (prepared->reach == platform::FolderReach::failed) {
        // The system's own reason goes to the "Fail" text: a read-only disk
        // and a folder the account may not write want different remedies.
        const std::error_code why = prepared->why ? prepared->why : std::make_error_code(std::errc::io_error);
        throw std::system_error(why, "cannot make the folder \"" + folder + "\"");
    }
    made = prepared->made;
    return prepared->reach == platform::FolderReach::opened;
}

// The folder of the last entry a worker took, and its leftovers: a release's
// files come folder by folder, so most entries find their folder here without
// the shared map's lock.
struct LastFolder {
    std::string folder;  // as the local path spells it
    VerificationShared::ListedFolder* listed = nullptr;
    // The folder a worker last read files in, held open: one open per folder
    // and worker instead of a walk per file. Entries of the next folder open
    // their own.
    std::string readFolder;  // as the local path spells it
    bool readTried = false;
    platform::FolderReach readReach = platform::FolderReach::failed;
    platform::FolderHandle readHandle;
};

// The open folder of an entry, reached from the install folder without
// following a link; null when it leads away (*ledAway set) or cannot be
// opened (missing: so is the file).
const platform::FolderHandle* readFolderOf(LastFolder& last, const std::string& folder, bool& ledAway) {
    if (!last.readTried || last.readFolder != folder) {
        last.readFolder = folder;
        last.readTried = true;
        last.readHandle = platform::FolderHandle();
        last.readReach = platform::FolderHandle::open(folder, false, last.readHandle);
    }
    if (last.readReach == platform::FolderReach::ledAway) ledAway = true;
    return last.readReach == platform::FolderReach::opened ? &last.readHandle : nullptr;
}

// What the file at localPath holds: the recorded digest when its size, times
// and identity are those of the record, else its digest computed from its
// bytes and noted. Everything is reached through the folder's handle: under a
// folder that leads away (*ledAway set) nothing is looked at, read or noted.
// An entry that lists a chunk index and that the record cannot vouch for
// (nothing recorded for it, or a file changed since) is most likely stale: it
// is cut in the same read that hashes it, into *cut, and its patch does not
// read the whole file again to cut it. Not when every file is hashed anyway
// (--verify-all, or no record kept): most of those are current.
ListedFileDigest currentDigest(const VerificationShared& shared, const std::string& key, const std::string& localPath,
                               const FileEntry& entry, LastFolder& last, VerificationRecord::NoteBatch& notes,
                               bool& ledAway, std::shared_ptr<OldCut>& cut) {
    VerificationRecord* const record = shared.record;
    const LocalEntry local = splitLocalPath(localPath);
    const std::optional<std::uint64_t> listed =
        entry.size != UnlistedSize ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(entry.size))
                                   : std::nullopt;
    // A file of another size may still be an earlier version a delta starts
    // from, which only its digest names: read it too, up to the largest base
    // a delta is ever made from.
    const std::uint64_t otherSizesUpTo = entry.packed->deltas.empty() ? 0 : static_cast<std::uint64_t>(DeltaFileLimit);
    if (record == nullptr) {
        const platform::FolderHandle* folder = readFolderOf(last, local.folder, ledAway);
        if (folder == nullptr) return {};
        return digestOfListedFile(*folder, local.name, localPath, listed, nullptr, otherSizesUpTo);
    }
    // The folder is opened only when first needed: a key the record does not
    // hold is looked at by the open that hashes it.
    struct Look {
        LastFolder& last;
        const LocalEntry& local;
        bool& ledAway;
    } look{last, local, ledAway};
    FileObservation observation = record->observe(key, [&look]() -> std::optional<platform::FileStamp> {
        const platform::FolderHandle* folder = readFolderOf(look.last, look.local.folder, look.ledAway);
        return folder != nullptr ? folder->stampOf(look.local.name) : std::nullopt;
    });
    if (ledAway) return {};
    ListedFileDigest found;
    if (observation.recordedDigest) {
        found.regularFile = true;
        found.digest = observation.recordedDigest;
    } else if (observation.stamp && listed && observation.stamp->size != *listed &&
               observation.stamp->size > otherSizesUpTo) {
        // Its size tells it is not the release's: stale without an open.
        found.regularFile = true;
        return found;
    } else {
        if (const BeforeHashing hook = beforeHashing.load()) hook(localPath);
        const platform::FolderHandle* folder = readFolderOf(last, local.folder, ledAway);
        if (folder == nullptr) return {};
        // Noted with the stamp of the handle that read the bytes: a file
        // swapped at the name since the look above is what was hashed.
        if (!entry.chunks.empty() && record->trustsRecordedDigests()) {
            cut = std::make_shared<OldCut>();
            cut->params = defaultChunkParams();
            // The new file's listed size, else the old one's, tells how long its index is.
            const std::optional<std::uint64_t> size = listed ? listed
                                                      : observation.stamp
                                                          ? std::optional<std::uint64_t>(observation.stamp->size)
                                                          : std::nullopt;
            if (shared.beforeCut && size) shared.beforeCut(key, entry, *size);
        }
        found = digestOfListedFile(*folder, local.name, localPath, listed,
                                   observation.stampWanted ? &observation.stamp : nullptr, otherSizesUpTo, cut.get());
        if (cut && cut->chunks.empty()) cut.reset();
    }
    if (found.digest) record->note(key, observation, *found.digest, &notes);
    return found;
}

// One key per folder however a manifest spells it: "." and empty elements
// dropped, and (Windows) either separator and any case of ASCII letters.
std::string folderKey(const std::string& folder) {
    std::string key;
    std::size_t start = 0;
    while (start <= folder.size()) {
#ifdef _WIN32
        std::size_t end = folder.find_first_of("/\\", start);
#else
        std::size_t end = folder.find('/', start);
#endif
        if (end == std::string::npos) end = folder.size();
        if (end > start && folder.compare(start, end - start, ".") != 0) {
            if (!key.empty()) key += '/';
            key.append(folder, start, end - start);
        }
        start = end + 1;
    }
    return localNameKey(key);
}

// Marks the spools and notes of the file at localPath as still wanted, after
// the first worker to reach its folder has listed it.
void keepWorkingFilesOf(VerificationShared& shared, LastFolder& last, const std::string& localPath) {
    const LocalEntry entry = splitLocalPath(localPath);
    if (last.listed == nullptr || entry.folder != last.folder) {
        std::shared_ptr<VerificationShared::ListedFolder> listed;
        {
            std::lock_guard<std::mutex> guard(shared.listedFolderLock);
            auto& slot = shared.listedFolders[folderKey(entry.folder)];
            if (!slot) slot = std::make_shared<VerificationShared::ListedFolder>();
            listed = slot;
        }
        last.folder = entry.folder;
        last.listed = listed.get();  // the map keeps it until the workers are joined
    }
    VerificationShared::ListedFolder& folder = *last.listed;
    if (!folder.listed.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> guard(folder.lock);
        if (!folder.listed.load(std::memory_order_relaxed)) {
            if (folder.listing) {
                folder.waiting.push_back(entry.name);
                return;
            }
            folder.listing = true;
            guard.unlock();
            folder.leftovers.find(entry.folder);
            guard.lock();
            for (const std::string& name : folder.waiting) folder.leftovers.keep(name);
            folder.waiting.clear();
            folder.listed.store(true, std::memory_order_release);
        }
    }
    folder.leftovers.keep(entry.name);
}

// Whether the file at the path is one nobody but the updater's user may change
// (platform::onlyThisUserMayChange), judged through a handle of the install
// tree's. A look by name: the launch judges the file it starts again.
bool onlyTheUpdaterMayChange(const std::string& localPath) {
    platform::FolderHandle folder;
    const std::optional<std::string> name = openFolderOf(localPath, folder);
    std::FILE* file = nullptr;
    if (!name || folder.openToStart(*name, &file) != platform::ReadOpen::opened) return false;
    const bool own = platform::onlyThisUserMayChange(file);
    std::fclose(file);
    return own;
}

// A stale entry's findings, gathered by its worker and added to the shared
// sets together with the rest of its batch.
struct StaleEntry {
    std::string key;
    ExpectedDigest expected;
    std::int64_t size;
    std::string chunks;                    // the chunk index's digest; empty: not to be patched
    bool oldFile;                          // a regular file stands at the path: the patch's own old copy
    std::shared_ptr<const OldCut> oldCut;  // its chunks, when it was cut as it was hashed
    bool spoolKept;
    std::optional<PackedFetch> packed;  // the smaller ways to it, when it has any
};

// The ways to the entry smaller than its plain file: the delta whose base is
// the very version at the path (oldDigest, its MD5), and the compressed copy.
// Both need the listed size, the bound of what they unpack to.
std::optional<PackedFetch> packedWaysOf(const FileEntry& entry, const std::optional<std::string>& oldDigest) {
    if (!entry.packed->any() || entry.size == UnlistedSize) return std::nullopt;
    PackedFetch fetch;
    fetch.size = entry.size;
    fetch.compressed = entry.packed->compressed;
    if (oldDigest && entry.size <= DeltaFileLimit) {
        for (const DeltaCopy& delta : entry.packed->deltas) {
            if (delta.baseMd5 == normalisedHexDigest(*oldDigest, 32)) fetch.delta = delta;
        }
    }
    if (!fetch.compressed.usable() && !fetch.delta.copy.usable()) return std::nullopt;
    return fetch;
}

std::optional<StaleEntry> verifyEntry(VerificationContext& context, const FileEntry& entry,
                                      VerificationRecord::NoteBatch& notes, LastFolder& lastFolder) {
    VerificationShared& shared = *context.keepAlive;
    // Never leaves the install folder.
    if (!isSafeManifestPath(entry.path)) {
        shared.skippedCount.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    const std::string localPath = toLocalPath(entry.path);
    if (shared.findLeftovers) keepWorkingFilesOf(shared, lastFolder, localPath);
    // Never names a working file of the updater's (another entry's spool,
    // note, aside copy or chunk index).
    std::string key = toForwardSlashPath(entry.path);
    if (isWorkingName(key)) {
        shared.skippedCount.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    const bool client = !shared.clientKey.empty() && sameLocalName(key, shared.clientKey);
    if (client) {
        std::lock_guard<std::mutex> guard(shared.setLock);
        shared.clientListed = ExpectedDigest{entry.digest, entry.sha256};
    }
    // A link, FIFO, socket or device at the path is stale without being read,
    // and so is a file of another size than the listed one. An entry under a
    // folder that leads away is skipped before anything there is read.
    bool ledAway = false;
    std::shared_ptr<OldCut> cut;
    const ListedFileDigest found = currentDigest(shared, key, localPath, entry, lastFolder, notes, ledAway, cut);
    if (ledAway) {
        shared.skippedCount.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    if (found.digest && entry.digest.isDigestText(*found.digest) && (!client || onlyTheUpdaterMayChange(localPath))) {
        shared.currentCount.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    // A link planted on the way must not lead the download, or the folders
    // made for it, out of the install folder.
    bool freshFolder = false;
    if (!prepareParentFolder(shared, localPath, freshFolder)) {
        shared.skippedCount.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    // A spool file left by a run that was quit or killed mid-download: kept
    // for the download to continue when its note allows, else removed. Only a
    // stale entry can have one (a spool is renamed over its path or removed),
    // so current files, most of a release, cost no extra call for it; nor do
    // the files of a folder this run made, every file of a first install.
    const bool spoolKept = !freshFolder && tidyLeftoverSpool(key, entry.size);
    // Only a regular file is read, or patched from. A path without one may
    // still take chunks from the others.
    return StaleEntry{std::move(key),    ExpectedDigest{entry.digest, entry.sha256},
                      entry.size,        entry.chunks,
                      found.regularFile, std::move(cut),
                      spoolKept,         packedWaysOf(entry, found.digest)};
}

// Under setLock. A path listed twice keeps everything of its last entry.
void addStaleEntries(VerificationShared& shared, std::vector<StaleEntry>& found) {
    for (StaleEntry& stale : found) {
        const std::string& key = stale.key;
        shared.expectedDigests[key] = std::move(stale.expected);
        if (stale.size != UnlistedSize) {
            shared.listedSizes[key] = stale.size;
        } else {
            shared.listedSizes.erase(key);
        }
        if (!stale.chunks.empty()) {
            shared.patchIndexes[key] = PatchIndex{std::move(stale.chunks), stale.oldFile, std::move(stale.oldCut)};
        } else {
            shared.patchIndexes.erase(key);
        }
        if (stale.packed) {
            shared.packedFetches[key] = std::move(*stale.packed);
        } else {
            shared.packedFetches.erase(key);
        }
        if (stale.spoolKept) {
            shared.keptSpools.insert(key);
        } else {
            shared.keptSpools.erase(key);
        }
        if (shared.downloadSet.empty()) shared.downloadSet.setBaseUrl(shared.baseUrl);
        shared.downloadSet.append(std::move(stale.key));
    }
    found.clear();
}

void verificationThread(std::shared_ptr<VerificationShared> shared) {
    VerificationContext context(shared);
    try {
        runVerificationWorker(context);
    } catch (...) {
        {
            std::lock_guard<std::mutex> guard(shared->failureLock);
            if (!shared->firstFailure) shared->firstFailure = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(shared->queueLock);
        shared->workersDone.fetch_add(1);
    }
}

}  // namespace

void setBeforeHashingHook(BeforeHashing hook) { beforeHashing.store(hook); }

void runVerificationWorker(VerificationContext& context) {
    // Entries are taken, and stale ones added, a batch at a time: eight
    // workers on a few cores taking the locks once per file of a release of
    // small files spend more time switching than checking. A batch is at most
    // a thirty-second of the share of each worker in what is left, so the last
    // large files still spread over every worker.
    constexpr std::size_t MostPerBatch = 32;
    constexpr std::size_t PartsOfAShare = 32;
    std::vector<FileEntry> batch;
    std::vector<StaleEntry> found;
    VerificationRecord::NoteBatch notes;
    VerificationRecord* const record = context.keepAlive->record;
    LastFolder lastFolder;
    std::unique_lock<std::mutex> guard(context.queueLock);
    while (!context.pendingQueue.empty()) {
        const std::size_t part = context.pendingQueue.size() / (VerificationWorkerCount * PartsOfAShare);
        const std::size_t take = std::max<std::size_t>(1, std::min(MostPerBatch, part));
        for (std::size_t i = 0; i < take && !context.pendingQueue.empty(); ++i) {
            batch.push_back(std::move(context.pendingQueue.front()));
            context.pendingQueue.pop_front();
        }
        guard.unlock();
        for (const FileEntry& entry : batch) {
            if (std::optional<StaleEntry> stale = verifyEntry(context, entry, notes, lastFolder))
                found.push_back(std::move(*stale));
        }
        batch.clear();
        if (record != nullptr && !notes.empty()) record->addNotes(notes);
        if (!found.empty()) {
            std::lock_guard<std::mutex> setGuard(context.setLock);
            addStaleEntries(*context.keepAlive, found);
        }
        guard.lock();
    }
    context.workersDone.fetch_add(1);
}

void startVerificationWorkers(const std::shared_ptr<VerificationShared>& shared) {
    shared->workers.reserve(VerificationWorkerCount);
    try {
        for (int i = 0; i < VerificationWorkerCount; ++i) shared->workers.emplace_back(verificationThread, shared);
    } catch (...) {
        for (std::thread& worker : shared->workers) worker.join();
        shared->workers.clear();
        throw;
    }
}

void waitForVerificationWorkers(VerificationShared& shared) {
    while (shared.workersDone.load() != VerificationWorkerCount) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread& worker : shared.workers) worker.join();
    shared.workers.clear();
    shared.downloadSet.settle();
    {
        std::lock_guard<std::mutex> guard(shared.failureLock);
        if (shared.firstFailure) std::rethrow_exception(shared.firstFailure);
    }
    // Only once every entry has been taken: a spool is a leftover only when no
    // entry at all claimed it. A run that failed has not seen every entry.
    for (auto& folder : shared.listedFolders) {
        folder.second->leftovers.removeUnkept();
        if (folder.second->leftovers.keptAny()) shared.listedSpoolsFound = true;
    }
    shared.listedFolders.clear();
}

}  // namespace corvane

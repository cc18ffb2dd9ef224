// The verification pool: eight workers compare every manifest file with
// its digest and collect the missing or differing ones, with their URLs, in
// DownloadSet, creating missing directories on the way.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "files/file_entry.h"
#include "files/working_leftovers.h"
#include "platform/folder_handle.h"
#include "verify/verification_record.h"

namespace corvane {

// The objects the workers share. Held by shared ownership: the run and every
// worker keep it alive, so no lock is destroyed while a worker still releases it.
struct VerificationShared {
    std::mutex queueLock;
    PendingQueue pendingQueue;
    std::atomic<std::int32_t> workersDone{0};
    std::string baseUrl;
    std::mutex setLock;
    DownloadSet downloadSet;
    // What each body of downloadSet must hash to; filled with it, under setLock.
    ExpectedDigests expectedDigests;
    // Entries found current, and entries skipped (an unsafe path, or a folder
    // on the way that leads outside): the rest of the queue is in downloadSet.
    // Only counted; the run log reports them.
    std::atomic<std::int32_t> currentCount{0};
    std::atomic<std::int32_t> skippedCount{0};
    // The sizes their manifest entries list, for progress in bytes; under setLock.
    ListedSizes listedSizes;
    // The chunk indexes of stale entries, and which have an old file; under setLock.
    PatchIndexes patchIndexes;
    // The deltas and compressed copies of stale entries; under setLock.
    PackedFetches packedFetches;
    // Told, on the worker and before the read, of each file that lists a chunk
    // index and that is about to be cut as it is hashed (the record does not
    // vouch for it: most likely stale): its key, its entry and its listed size
    // (else the size found). Set before the workers start; may be empty.
    std::function<void(const std::string& key, const FileEntry& entry, std::uint64_t size)> beforeCut;
    // Stale entries whose leftover spool was kept to be continued; under setLock.
    KeptSpools keptSpools;
    // The first exception a worker met; rethrown by the run once all have counted.
    std::mutex failureLock;
    std::exception_ptr firstFailure;
    // Folders already made, or found, for downloads, with how far opening them
    // came: the files of a folder come one after another, so without it every
    // worker would walk to the same new folder at once. Only verification reads
    // it; installation opens every folder afresh.
    struct PreparedFolder {
        std::once_flag walked;
        platform::FolderReach reach = platform::FolderReach::failed;
        bool made = false;    // missing until this run made it: nothing was left or planted in it before
        std::error_code why;  // the system's reason when it failed
    };
    std::mutex folderLock;
    std::unordered_map<std::string, std::shared_ptr<PreparedFolder>> preparedFolders;
    // The spools and resume notes in each folder that holds a listed file, by
    // the folder's key: listed once by the first worker to reach the folder,
    // marked by each worker for the files it takes, and what is left unmarked
    // removed once all have finished. Only verification reads it. The others
    // never wait for a listing: a release's files come folder by folder, so
    // all eight would queue behind it, folder after folder.
    struct ListedFolder {
        std::atomic<bool> listed{false};
        std::mutex lock;
        bool listing = false;              // under lock
        std::vector<std::string> waiting;  // names kept while it is listed; under lock
        FolderLeftovers leftovers;
    };
    std::mutex listedFolderLock;
    std::unordered_map<std::string, std::shared_ptr<ListedFolder>> listedFolders;
    // Whether to look for them at all (the run's record may say no spool was
    // left), and whether a spool or note of a listed file was found: it may
    // become a leftover under a later manifest.
    bool findLeftovers = true;
    bool listedSpoolsFound = false;
    // The client's key (clientExecutablePath), and the digests its manifest
    // entry lists, when it has one (under setLock): the launch checks the file
    // it starts against them. The client runs with the updater's rights, so a
    // copy that anyone else may change is stale whatever its bytes, and is
    // replaced by one of the updater's own.
    std::string clientKey;
    std::optional<ExpectedDigest> clientListed;
    // Recorded digests of unchanged files, and where digests computed now are
    // noted; null: every file is hashed. Owned by the run, outlives the wait.
    VerificationRecord* record = nullptr;
    // The workers themselves, joined by waitForVerificationWorkers. They are
    // never detached: MinGW's thread library now and then never runs a thread
    // detached right after its start (seen under Wine, a few runs in a hundred
    // on a loaded machine), and the wait below would poll for ever.
    std::vector<std::thread> workers;
};

// The record each worker gets: references to the shared objects, plus the
// ownership that keeps them alive until the last worker has let go.
struct VerificationContext {
    std::mutex& queueLock;
    PendingQueue& pendingQueue;
    std::atomic<std::int32_t>& workersDone;
    const std::string& baseUrl;
    std::mutex& setLock;
    DownloadSet& downloadSet;
    std::shared_ptr<VerificationShared> keepAlive;

    explicit VerificationContext(std::shared_ptr<VerificationShared> shared);
};

inline constexpr int VerificationWorkerCount = 8;

// The worker body: takes entries until the queue is empty, then counts itself in
// workersDone. Failures of file operations propagate (the thread procedure
// records them; see startVerificationWorkers).
void runVerificationWorker(VerificationContext& context);

// Starts the eight workers. A worker that meets an exception records the first
// one, counts itself and stops. Throws std::system_error when a thread cannot be
// started, once the workers already started have drained the queue and ended.
// Every start is followed by waitForVerificationWorkers.
void startVerificationWorkers(const std::shared_ptr<VerificationShared>& shared);

// Polls workersDone every 5 ms until all eight have counted themselves, joins
// them, then rethrows the first worker failure, if any. Without one, removes
// the spools and notes of files the manifest no longer lists, in the folders
// of the files it does (see working_leftovers.h).
void waitForVerificationWorkers(VerificationShared& shared);

// A test hook at the seam: called by a worker between taking a file's stamp by
// name and opening it to hash it, with its local path, so a test can swap the
// file or a folder on its way in that moment. Null outside tests.
using BeforeHashing = void (*)(const std::string& localPath);
void setBeforeHashingHook(BeforeHashing hook);

}  // namespace corvane

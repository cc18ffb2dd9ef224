// Eight workers drain PendingQueue; only the queue pop, the DownloadSet insertion
// and the final count are under a lock, so eight files hash in parallel.
#include "verify/verification_pool.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "files/install_folder.h"
#include "files/spool_file.h"
#include "verify/file_digest.h"
#include "files/manifest_path.h"

namespace corvane {
namespace fs = std::filesystem;

VerificationContext::VerificationContext(std::shared_ptr<VerificationShared> shared)
    : queueLock(shared->queueLock),
      pendingQueue(shared->pendingQueue),
      workersDone(shared->workersDone),
      baseUrl(shared->baseUrl),
      setLock(shared->setLock),
      downloadSet(shared->downloadSet),
      keepAlive(std::move(shared)) {}

namespace {

// Creates the directory that will hold the file, with every missing parent. One
// worker per folder and run does it; the others go on at once, since nothing is
// written into the folder before every worker is done. A failure fails the run
// whichever worker meets it.
void ensureParentDirectory(VerificationShared& shared, const fs::path& localPath) {
    const fs::path parent = localPath.parent_path();
    if (parent.empty()) return;  // the install folder itself
    {
        std::lock_guard<std::mutex> guard(shared.folderLock);
        if (!shared.preparedFolders.insert(parent.string()).second) return;
    }
    if (fs::exists(parent)) return;
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) throw fs::filesystem_error("create_directories", parent, error);
}

// The file's digest: the recorded one when its size, times and identity are
// those of the record, else computed from its bytes and noted.
std::optional<std::string> currentDigest(VerificationRecord* record, const std::string& key,
                                         const fs::path& localPath) {
    if (record == nullptr) return computeFileDigestIfPresent(localPath.string());
    const FileObservation observation = record->observe(key, localPath.string());
    std::optional<std::string> digest = observation.recordedDigest;
    if (!digest) digest = computeFileDigestIfPresent(localPath.string());
    if (digest) record->note(key, observation, *digest);
    return digest;
}

void verifyEntry(VerificationContext& context, const FileEntry& entry) {
    if (!isSafeManifestPath(entry.path)) return;  // never leaves the install folder
    const fs::path localPath(toLocalPath(entry.path));
    std::string key = toForwardSlashPath(entry.path);
    // A link, FIFO, socket or device at the path is stale without being read.
    const std::optional<std::string> digest = currentDigest(context.keepAlive->record, key, localPath);
    if (digest && *digest == entry.digest) return;
    // A spool file left by a run that was killed mid-download. Only a stale
    // entry can have one (a spool is renamed over its path or removed), so
    // current files, most of a release, cost no extra call for it.
    removeLeftoverSpool(key);
    // A link planted in the folder must not lead the download, or the folders
    // made for it, outside the install folder.
    if (!parentStaysInside(localPath)) return;
    ensureParentDirectory(*context.keepAlive, localPath);
    std::string url = buildFileUrl(context.baseUrl, key);
    ExpectedDigest expected = ExpectedDigest::fromManifest(entry.digest, entry.sha256);
    std::lock_guard<std::mutex> guard(context.setLock);
    context.keepAlive->expectedDigests[key] = std::move(expected);
    // A path listed twice keeps the size of the entry whose URL it keeps.
    if (entry.size != UnlistedSize) {
        context.keepAlive->listedSizes[key] = entry.size;
    } else {
        context.keepAlive->listedSizes.erase(key);
    }
    context.downloadSet[key] = std::move(url);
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

void runVerificationWorker(VerificationContext& context) {
    std::unique_lock<std::mutex> guard(context.queueLock);
    while (!context.pendingQueue.empty()) {
        FileEntry entry = std::move(context.pendingQueue.front());
        context.pendingQueue.pop_front();
        guard.unlock();
        verifyEntry(context, entry);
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
    std::lock_guard<std::mutex> guard(shared.failureLock);
    if (shared.firstFailure) std::rethrow_exception(shared.firstFailure);
}

}  // namespace corvane

/*
 * Hashes a list of files on several threads that take their work from one shared atomic index, so
 * a long file holds back only the thread reading it. Each result goes into the slot with its
 * file's index, so the output keeps the input order and the slots need no lock. The calling thread
 * sleeps meanwhile, waking to report the counters, and reads the results or the failure only after
 * joining the threads.
 */
#include "parallel_digest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvane::tools {
namespace {

// What the workers share; the calling thread waits on `changed` for the end.
struct DigestJob {
    const std::vector<ReleaseFile>& files;
    std::vector<FileDigests> digests;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> filesDone{0};
    std::atomic<std::uintmax_t> bytesDone{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::condition_variable changed;
    // Once the threads run it is touched only under `lock`, so the last decrement cannot fall
    // between the waiter's test and its sleep.
    unsigned running = 0;
    std::string failure;

    const ChunkSettings& chunking;
    bool lookForShrink = false;

    DigestJob(const std::vector<ReleaseFile>& all, const ChunkSettings& settings)
        : files(all), digests(all.size()), chunking(settings) {}

    void work() {
        for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
            try {
                digests[i] = computeFileDigests(files[i].location, chunking, lookForShrink);
            } catch (const std::exception& error) {
                std::lock_guard<std::mutex> guard(lock);
                if (!failed.exchange(true)) failure = "cannot read " + files[i].path + ": " + error.what();
                break;
            }
            // Adds the size the scan recorded, as bytesTotal does, so the two agree even if the
            // file has since changed.
            bytesDone += files[i].size;
            ++filesDone;
        }
        std::lock_guard<std::mutex> guard(lock);
        --running;
        changed.notify_all();
    }
};

}  // namespace

std::vector<FileDigests> computeDigests(const std::vector<ReleaseFile>& files, unsigned workers,
                                        const std::function<void(const DigestProgress&)>& report,
                                        unsigned reportEveryMs, const ChunkSettings& chunking, bool lookForShrink) {
    // hardware_concurrency may return 0 when the count is unknown.
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(files.size(), 1)));
    DigestJob job(files, chunking);
    job.lookForShrink = lookForShrink;
    DigestProgress progress;
    progress.filesTotal = files.size();
    for (const ReleaseFile& file : files) progress.bytesTotal += file.size;

    std::vector<std::thread> threads;
    // Set before the first thread starts, since a quick worker may count down before the loop
    // ends.
    job.running = workers;
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&job] { job.work(); });
    {
        std::unique_lock<std::mutex> guard(job.lock);
        while (
            !job.changed.wait_for(guard, std::chrono::milliseconds(reportEveryMs), [&] { return job.running == 0; })) {
            progress.filesDone = job.filesDone;
            progress.bytesDone = job.bytesDone;
            // A slow report must not keep finishing workers waiting for the lock.
            guard.unlock();
            if (report) report(progress);
            guard.lock();
        }
    }
    for (std::thread& thread : threads) thread.join();
    if (job.failed) throw std::runtime_error(job.failure);
    return std::move(job.digests);
}

}  // namespace corvane::tools

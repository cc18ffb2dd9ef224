// The loop ends when every path is finished: installed, or given up after three
// failed attempts. (Counting attempts instead would end it while paths that
// could still be fetched were in flight or never tried.) FinishedCount counts
// finished paths, so the progress bar ends at exactly 100 %.
//
// The start phase walks DownloadSet from its first entry and requests every path
// that is neither in flight nor given up or installed. Rather than walking the
// whole set on every pass, the scheduler keeps those eligible paths in an ordered
// set: its first entries are exactly the ones the walk would reach first, so the
// order of requests is the same while a pass costs O(log n) instead of O(n).
#include "run/download/download_scheduler.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "install/file_installer.h"
#include "patch/file_patch.h"
#include "patch/packed_fetch.h"
#include "files/install_folder.h"
#include "run/download/download_state.h"
#include "run/download/install_pool.h"
#include "run/download/scheduler_events.h"

namespace corvane {
namespace {

struct DownloadEntry {
    const std::string* path;
};

class SchedulerState {
public:
    SchedulerState(DownloadState& run, const DownloadSet& downloadSet, SchedulerEvents& events,
                   const RequestStarter& startRequest, const FileInstaller& install, const ExpectedDigests& expected,
                   const ListedSizes& sizes, const PatchIndexes& patches, const KeptSpools* keptSpools,
                   const PackedFetches& packed, std::size_t installWorkers)
        : run_(run),
          events_(events),
          startRequest_(startRequest),
          install_(install),
          expected_(expected),
          sizes_(sizes),
          patches_(patches),
          keptSpools_(keptSpools),
          packed_(packed),
          downloadSet_(downloadSet),
          announced_(new std::atomic<bool>[downloadSet.size()]),
          installs_(install ? InstallStep(install) : InstallStep([](std::string path, BodyResult body) {
                        return !installFile(std::move(path), std::move(body)).empty();
                    }),
                    installWorkers, installWorkers == 0 ? CompletionNotifier() : events.completionNotifier()) {
        entries_.reserve(downloadSet.size());
        for (const std::string& path : downloadSet) entries_.push_back({&path});
        attemptCounts_.assign(entries_.size(), 0);
        pastCaches_.assign(entries_.size(), false);
        for (std::size_t i = 0; i < entries_.size(); ++i) announced_[i].store(false);
        for (std::size_t i = 0; i < entries_.size(); ++i) eligible_.insert(eligible_.end(), i);
        patching_.assign(entries_.size(), false);
        if (!startRequest_) holdOldCopies();
    }

    // Requests still running when the scheduler leaves (a quit, an exception)
    // are cancelled: their results would be dropped anyway, and waiting for them
    // could take minutes. The end test itself never leaves one running.
    ~SchedulerState() {
        for (auto& [index, handle] : inFlight_) handle.cancel();
    }

    SchedulerEnd run() {
        while (run_.FinishedCount.load() != run_.DownloadTotal.load()) {
            if (events_.waitForEvent() == -1) return SchedulerEnd::quit;
            topUp();
            const std::size_t inFlightBefore = inFlight_.size();
            if (collect() || takeInstalls()) break;
            // Slots freed by this pass are filled by the next one at once, not
            // after the next completion: wake the next wait ourselves.
            if (inFlight_.size() < inFlightBefore && !eligible_.empty()) {
                if (CompletionNotifier wake = events_.completionNotifier()) wake();
            }
        }
        return SchedulerEnd::finished;
    }

private:
    void topUp() {
        while (!eligible_.empty() && mayStartAnother()) {
            std::size_t index = *eligible_.begin();
            eligible_.erase(eligible_.begin());
            inFlight_.emplace(index, start(index));
            listedBytesInFlight_ += listedBytesOf(index);  // once it is in flight: start may throw
        }
    }

    // Over multiplexed connections small files go past the usual bound (see
    // SmallFilesInFlightCap); the next path in order is counted with the
    // others, so the order of requests stays that of DownloadSet.
    bool mayStartAnother() const {
        if (installs_.outstanding() >= InstallsWaitingCap) return false;
        if (inFlight_.size() < inFlightCap_) return true;
        if (inFlightCap_ != MultiplexedInFlightCap || inFlight_.size() >= SmallFilesInFlightCap) return false;
        return listedBytesInFlight_ + listedBytesOf(*eligible_.begin()) < SmallFilesInFlightBytes;
    }

    // Held at the budget, so that the sum over the paths in flight never
    // overflows whatever a manifest lists.
    std::int64_t listedBytesOf(std::size_t index) const {
        const auto size = sizes_.find(*entries_[index].path);
        if (size == sizes_.end()) return SmallFilesInFlightBytes;
        return std::clamp<std::int64_t>(size->second, 0, SmallFilesInFlightBytes);
    }

    BodyFuture start(std::size_t index) {
        const std::string& path = *entries_[index].path;
        const std::string url = downloadSet_.urlOf(path);
        if (startRequest_) return startRequest_(path, url, events_.completionNotifier());
        const auto expected = expected_.find(path);
        const auto packed = packed_.find(path);
        // The ways' bytes are checked, and what they unpack to, only against
        // an MD5: without one the plain file is fetched as it comes. A plain
        // download that broke off is continued rather than thrown away.
        const bool plainSpoolKept = keptSpools_ != nullptr && keptSpools_->count(path) != 0;
        if (packed != packed_.end() && expected != expected_.end() && expected->second.checkable() && !plainSpoolKept) {
            return startPackedRequest(
                PackedRequest{path, url, spoolPathFor(path), expected->second, packed->second, FileRequestLimitMs,
                              TransferReport{&run_.Transfer, &announced_[index]}, patchOf(index), wholeWay(index)},
                events_.completionNotifier());
        }
        if (std::optional<PatchRequest> request = patchOf(index))
            return startPatchRequest(std::move(*request), events_.completionNotifier());
        return wholeWay(index)(events_.completionNotifier());
    }

    // The chunk patch, on a path's first attempt when it can be had.
    std::optional<PatchRequest> patchOf(std::size_t index) {
        const std::string& path = *entries_[index].path;
        const auto patch = patches_.find(path);
        if (patch == patches_.end() || attemptCounts_[index] != 0 || !(patch->second.oldFile || oldCopies_))
            return std::nullopt;
        patching_[index] = true;
        const auto expected = expected_.find(path);
        const ExpectedDigest digest = expected == expected_.end() ? ExpectedDigest{} : expected->second;
        return PatchRequest{path,
                            downloadSet_.urlOf(path),
                            patch->second.digest,
                            spoolPathFor(path),
                            digest,
                            FileRequestLimitMs,
                            TransferReport{&run_.Transfer, &announced_[index]},
                            oldCopies_,
                            patch->second.oldCut};
    }

    // The file whole, the last way of every attempt. Decided here, on the
    // scheduler's thread; it may be started from the unpacking thread, so it
    // holds copies of all it needs.
    std::function<BodyFuture(CompletionNotifier)> wholeWay(std::size_t index) {
        const std::string& path = *entries_[index].path;
        const std::string url = downloadSet_.urlOf(path);
        const auto expected = expected_.find(path);
        const ExpectedDigest digest = expected == expected_.end() ? ExpectedDigest{} : expected->second;
        const TransferReport report{&run_.Transfer, &announced_[index]};
        // A later attempt may continue what an earlier one left.
        const bool spoolMayBeThere =
            keptSpools_ == nullptr || attemptCounts_[index] > 0 || keptSpools_->count(path) != 0;
        const CacheUse cache = pastCaches_[index] ? CacheUse::pastCaches : CacheUse::usual;
        const LeftoverSpool leftover = spoolMayBeThere ? LeftoverSpool::mayBe : LeftoverSpool::none;
        return [url, digest, report, cache, leftover, spool = spoolPathFor(path)](CompletionNotifier notify) {
            return startFileRequest(url, FileRequestLimitMs, std::move(notify), spool, digest, report, cache, leftover);
        };
    }

    // With two or more files to patch, each may find chunks in the others'
    // old copies (a pack renamed, split or merged): those copies are opened
    // now, before anything is installed, and held while a patch may read
    // them. A release with one large file opens nothing more.
    void holdOldCopies() {
        if (patches_.size() < 2) return;
        std::vector<std::string> keys;
        for (const auto& [path, index] : patches_)
            if (index.oldFile) keys.push_back(path);
        if (keys.empty()) return;
        std::sort(keys.begin(), keys.end());
        auto copies = std::make_shared<OldCopies>(keys);
        if (copies->size() == 0) return;
        oldCopies_ = std::move(copies);
        patchesLeft_ = patches_.size();  // every one now starts with a patch
    }

    // A patch's first attempt has ended: once none is left, the old copies
    // are let go (the last patch still reading keeps them until it ends).
    void patchEnded(std::size_t index) {
        if (!patching_[index]) return;
        patching_[index] = false;
        if (oldCopies_ && --patchesLeft_ == 0) oldCopies_.reset();
    }

    // The server's answer tells how many requests it takes at once: one
    // connection each over HTTP/1.x, streams of one connection over HTTP/2.
    void learnProtocol(Protocol protocol) {
        if (protocol == Protocol::multiplexed) inFlightCap_ = MultiplexedInFlightCap;
        if (protocol == Protocol::oneAtATime) inFlightCap_ = InFlightCap;
    }

    void giveUp(std::size_t index) {
        const auto size = sizes_.find(*entries_[index].path);
        if (size != sizes_.end()) run_.ListedBytes.fetch_sub(size->second);
    }

    // True once every path is finished.
    bool collect() {
        for (auto it = inFlight_.begin(); it != inFlight_.end();) {
            if (!isReady(it->second)) {
                ++it;
                continue;
            }
            std::size_t index = it->first;
            BodyFuture handle = std::move(it->second);
            it = inFlight_.erase(it);
            listedBytesInFlight_ -= listedBytesOf(index);
            BodyResult result = take(handle);
            patchEnded(index);
            learnProtocol(result.outcome().protocol);
            DownloadTally& tally = run_.Tally;
            tally.bytesReceived += result.outcome().bytesReceived;
            if (result.outcome().requests > 0) {
                const TransferOutcome& outcome = result.outcome();
                tally.patched.push_back(PatchedPath{*entries_[index].path, outcome.reusedBytes, outcome.bytesReceived,
                                                    outcome.requests, outcome.error});
            }
            if (result.hasBody()) {
                // Not asked for again while it is put in place: a path is in
                // flight, or being installed, once.
                statusOfInstalls_.emplace(index, result.outcome().statusCode);
                installs_.hand(index, *entries_[index].path, std::move(result));
                if (takeInstalls()) return true;
                continue;
            } else if (++attemptCounts_[index] < AttemptLimit) {
                // A wrong body under the right URL is most often last
                // release's, still held by a cache: asking the same cache the
                // same way would bring the same bytes.
                if (result.outcome().digestMismatch) pastCaches_[index] = true;
                eligible_.insert(index);  // requested again in a later pass
                continue;
            } else {
                const TransferOutcome& last = result.outcome();
                tally.givenUp.push_back({*entries_[index].path, attemptCounts_[index], last.statusCode, last.error});
                giveUp(index);
            }
            if (finish()) return true;
        }
        return false;
    }

    // The installs that ended: a path counts as installed only once its file
    // stands in place. True once every path is finished. An install that threw
    // leaves the scheduler here, on its own thread.
    bool takeInstalls() {
        if (installs_.outstanding() == 0) return false;
        for (InstallEnd& end : installs_.takeEnded()) {
            if (end.failure) std::rethrow_exception(end.failure);
            const std::size_t index = end.index;
            const auto status = statusOfInstalls_.find(index);
            const std::int32_t statusCode = status->second;
            statusOfInstalls_.erase(status);
            DownloadTally& tally = run_.Tally;
            if (end.inPlace) {
                attemptCounts_[index] = InstalledMarker;
                ++tally.installed;
            } else {
                // Its bytes came, so the bar's total keeps them.
                tally.givenUp.push_back({*entries_[index].path, attemptCounts_[index] + 1, statusCode, NotInPlaceText});
                attemptCounts_[index] = AttemptLimit;
            }
            if (finish()) return true;
        }
        return false;
    }

    // One more path is installed or given up. True when it was the last.
    bool finish() {
        if (run_.FinishedCount.fetch_add(1) + 1 != run_.DownloadTotal.load()) return false;
        run_.LaunchReady = true;
        return true;
    }

    DownloadState& run_;
    SchedulerEvents& events_;
    const RequestStarter& startRequest_;
    const FileInstaller& install_;
    const ExpectedDigests& expected_;
    const ListedSizes& sizes_;
    const PatchIndexes& patches_;
    const KeptSpools* keptSpools_;  // null: any path may have a spool to continue
    const PackedFetches& packed_;
    const DownloadSet& downloadSet_;        // the paths, and the root their URLs are made from
    std::shared_ptr<OldCopies> oldCopies_;  // other files' old copies for patches; null when none are held
    std::size_t patchesLeft_ = 0;           // patches whose first attempt has not ended, while oldCopies_ is held
    std::vector<bool> patching_;            // the path's request in flight is a patch
    // Per path, whether its length was announced; requests in flight point
    // here, and every request has ended before the scheduler is gone.
    std::unique_ptr<std::atomic<bool>[]> announced_;
    std::vector<DownloadEntry> entries_;  // DownloadSet in key order
    std::vector<std::int32_t> attemptCounts_;
    std::vector<bool> pastCaches_;                // the path's next requests ask caches to get it from the server
    std::set<std::size_t> eligible_;              // not in flight, below the attempt limit
    std::map<std::size_t, BodyFuture> inFlight_;  // key order = index order
    std::size_t inFlightCap_ = InFlightCap;       // how many may be in flight, learnt from the responses
    std::int64_t listedBytesInFlight_ = 0;        // listed sizes of the paths in inFlight_
    std::map<std::size_t, std::int32_t> statusOfInstalls_;  // paths being installed: their response's status
    InstallPool installs_;                                  // last: its workers end before the rest goes
};

}  // namespace

std::int64_t listedBytesOf(const DownloadSet& downloadSet, const ListedSizes& sizes) {
    // Each size has at most eighteen digits, so a sum held at this ceiling
    // never overflows on the way.
    constexpr std::int64_t Ceiling = std::numeric_limits<std::int64_t>::max() / 2;
    std::int64_t total = 0;
    for (const std::string& path : downloadSet) {
        const auto size = sizes.find(path);
        if (size == sizes.end()) return UnknownListedBytes;
        total = std::min(Ceiling, total + size->second);
    }
    return total;
}

SchedulerEnd runDownloadScheduler(DownloadState& run, const DownloadSet& downloadSet, SchedulerEvents& events,
                                  const RequestStarter& startRequest, const FileInstaller& install,
                                  const ExpectedDigests& expected, const ListedSizes& sizes,
                                  const PatchIndexes& patches, const KeptSpools* keptSpools,
                                  const PackedFetches& packed, std::size_t installWorkers) {
    SchedulerState state(run, downloadSet, events, startRequest, install, expected, sizes, patches, keptSpools, packed,
                         installWorkers);
    return state.run();
}

}  // namespace corvane

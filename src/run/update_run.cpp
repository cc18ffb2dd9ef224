#include "run/update_run.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "literals/deployment.h"
#include "net/http_request.h"
#include "patch/file_patch.h"
#include "install/dropped_file.h"
#include "install/file_installer.h"
#include "files/install_folder.h"
#include "files/manifest_path.h"
#include "platform/lifelong_thread.h"
#include "platform/platform.h"
#include "run/channel/channel_config.h"
#include "run/client_launch.h"
#include "run/download/download_scheduler.h"
#include "run/channel/manifest.h"
#include "run/download/disk_room.h"
#include "run/download/download_state.h"
#include "run/download/install_pool.h"
#include "run/download/scheduler_events.h"
#include "run/channel/signed_channel.h"
#include "verify/verification_pool.h"
#include "verify/verification_record.h"
#include "window/browser_window.h"
#include "run/progress/progress_report.h"
#include "run/run_log.h"

namespace corvane {

Updater* RunObject = nullptr;

namespace {

constexpr const char* StartUrl = "data:text/html,<!doctype html><html><body></body></html>";
constexpr const char* WindowTitle = "Corvane Updater";
constexpr std::int32_t WindowWidth = 600;
constexpr std::int32_t WindowHeight = 400;
// Pauses before the manifest and its signature are asked for again when they
// disagree: a CDN usually catches up within seconds of an upload.
constexpr std::uint32_t DisagreementPausesMs[] = {1000, 2000};

void wakeOnly(BrowserWindow&, void*) {}

// The manifest's body is held whole until it is parsed (and, on a signed
// channel, until its signature is checked): what the server sends beyond the
// build's bound is refused as it arrives, on every try.
std::size_t manifestBound() {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(deployment::manifestMaxBytes(), std::numeric_limits<std::size_t>::max()));
}

// The download scheduler on a thread of its own, started as soon as the
// download set is known: the transfers never wait for the window, which the
// UI thread makes and then serves meanwhile. Installation runs on a few
// workers beside it; the counters the page shows are atomics. When every path is finished
// this thread also takes the run's last step (launch: the record saved, the
// client started), so the client never waits for the UI thread, which may be
// busy making the window for the better part of a second.
class BackgroundDownload {
public:
    BackgroundDownload(DownloadState& state, BrowserWindow& window, const DownloadSet& downloadSet,
                       const FileInstaller& install, const ExpectedDigests& expected, const ListedSizes& sizes,
                       const PatchIndexes& patches, const KeptSpools& keptSpools, const PackedFetches& packed,
                       std::function<bool()> launch)
        : window_(window),
          launch_(std::move(launch)),
          thread_([this, &state, &downloadSet, &install, &expected, &sizes, &patches, &keptSpools, &packed] {
              run(state, downloadSet, install, expected, sizes, patches, keptSpools, packed);
          }) {}
    // Left by an exception of the UI thread: the downloads stop at once, so
    // that the failure is shown without waiting for them.
    ~BackgroundDownload() {
        if (!thread_.joinable()) return;
        events_.stop();
        thread_.join();
    }

    bool finished() const { return finished_.load(); }
    // The user quit: the scheduler cancels what is in flight and returns, and
    // the client is not started unless its launch had already begun.
    void stop() {
        {
            std::lock_guard<std::mutex> guard(launchLock_);
            stopped_ = true;
        }
        events_.stop();
    }
    // From now on the end of the downloads wakes the window's loop.
    void wakeWindowAtTheEnd() { windowServed_.store(true); }
    // Waits for the end: quit when the launch never came, else whether it
    // found a client to start. A failure of the downloads or of the launch is
    // thrown here, on the UI thread, to the run's handler.
    RunEnd join() {
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        if (!launched_) return RunEnd::quit;
        return clientStarted_ ? RunEnd::clientStarted : RunEnd::noClient;
    }

private:
    void run(DownloadState& state, const DownloadSet& downloadSet, const FileInstaller& install,
             const ExpectedDigests& expected, const ListedSizes& sizes, const PatchIndexes& patches,
             const KeptSpools& keptSpools, const PackedFetches& packed) {
        try {
            if (runDownloadScheduler(state, downloadSet, events_, {}, install, expected, sizes, patches, &keptSpools,
                                     packed,
                                     installWorkersFor(platform::usableCoreCount())) == SchedulerEnd::finished &&
                mayLaunch()) {
                clientStarted_ = launch_();
                launched_ = true;
            }
        } catch (...) {
            failure_ = std::current_exception();
        }
        finished_.store(true);
        if (windowServed_.load()) postToUi(window_, wakeOnly, nullptr);
    }

    // A quit that came first wins; once the launch has begun, a quit comes too late.
    bool mayLaunch() {
        std::lock_guard<std::mutex> guard(launchLock_);
        return !stopped_;
    }

    BrowserWindow& window_;
    std::function<bool()> launch_;
    std::mutex launchLock_;
    bool stopped_ = false;
    bool launched_ = false;
    bool clientStarted_ = false;
    CompletionEvents events_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> windowServed_{false};
    std::exception_ptr failure_;
    std::thread thread_;  // last: starts once the members above exist
};

// The record of the files verified by earlier runs; null when the build keeps
// none. Read while the manifest is on its way.
std::unique_ptr<VerificationRecord> openVerificationRecord(const RunOptions& options) {
#if UPDATER_VERIFY_RECORD
    std::unique_ptr<VerificationRecord> record = VerificationRecord::load(UPDATER_VERIFY_RECORD_FILE_NAME);
    record->trustRecordedDigests(!options.verifyAll);
    return record;
#else
    (void)options;
    return nullptr;
#endif
}

void saveVerificationRecord(const VerificationRecord& record) {
#if UPDATER_VERIFY_RECORD
    record.save(UPDATER_VERIFY_RECORD_FILE_NAME);
#else
    (void)record;
#endif
}

// Installs as the scheduler always does and, with a record, notes each file
// whose body was checked against its digest and now stands at its own path
// (not a body the redirect put under another name, not one that stayed a
// spool): only such a file is known by its bytes. Runs on the install workers,
// several at once: the record's notes take a lock.
FileInstaller recordingInstaller(VerificationRecord* record) {
    if (record == nullptr) return {};
    return [record](std::string path, BodyResult body) {
        const std::string digest = body.checkedMd5();
        const std::string key = path;
        std::optional<platform::FileStamp> stamp;
        const std::string installedAs = installFile(std::move(path), std::move(body), &stamp);
        if (!digest.empty() && installedAs == key && stamp) record->noteInstalled(key, *stamp, digest);
        return !installedAs.empty();
    };
}

// Files earlier releases installed that this one no longer lists: taken away
// once every listed file is finished, on a run that gave up none (a run that
// failed or was quit never gets here). True when one was moved aside.
bool removeDroppedFiles(VerificationRecord& record, RunReport& report) {
    bool asideLeft = false;
    for (const VerificationRecord::Dropped& dropped : record.droppedInstalledFiles()) {
        switch (removeDroppedFile(dropped.key, dropped.stamp)) {
            case DroppedRemoval::movedAside:
                asideLeft = true;
                [[fallthrough]];
            case DroppedRemoval::removed:
                report.removed.push_back(dropped.key);
                break;
            case DroppedRemoval::stillThere:
                record.keepDropped(dropped);
                break;
            case DroppedRemoval::kept:
                break;
        }
    }
    return asideLeft;
}

}  // namespace

// Makes the window as the run always has (title, size, centred, ticker,
// borderless restyle), shows it and puts the progress page in. None when no
// window can be made (no display, no web view), or when the downloads ended
// while it was being made: it then stays hidden. Closed when the player closed
// it, or the page asked to quit, while it was being made: the window is on
// screen for part of its making, and a close then is a close like any other.
WindowOutcome Updater::openProgressWindow(const std::function<bool()>& stillNeeded) {
    progressWindow_.startUrl = StartUrl;
    progressWindow_.title = WindowTitle;
    progressWindow_.width = WindowWidth;
    progressWindow_.height = WindowHeight;
    progressWindow_.resizable = 0;
    progressWindow_.invokeHandler = onPageCommand;
    progressWindow_.owner = &progress_;
    if (createBrowserWindow(progressWindow_) != 0) {
        return progressWindow_.closed != 0 ? WindowOutcome::closed : WindowOutcome::none;
    }
    BrowserWindow* window = &progressWindow_;
    platform::startLifelongThread([window] { progressTicker(window); });
    restyleAndHideWindow(progressWindow_);
    if (progressWindow_.closed != 0) return WindowOutcome::closed;
    if (!stillNeeded()) return WindowOutcome::none;
    showBrowserWindow(progressWindow_);
    if (pumpMessage(progressWindow_) == -1) return WindowOutcome::closed;
    if (const char* page = loadProgressPage()) evaluateScript(progressWindow_, page);
    return progressWindow_.closed != 0 ? WindowOutcome::closed : WindowOutcome::shown;
}

// Takes the manifest and lets the channel admit it into the queue. A manifest
// and a signature that disagree are, on a release day, most often two objects
// of one release that have not both reached the cache that answered: both are
// asked for again past the caches, after a short pause, at most twice more;
// only then does the run end as for any manifest the channel refuses. A pair
// that agrees at once costs nothing more. A body beyond the bound is refused
// as it arrives and never asked for again: no cache turns it into a release.
// The run log keeps every try.
bool Updater::takeManifest(ResponseFuture& request, SignedChannel& channel, const std::string& address,
                           PendingQueue& queue) {
    for (std::size_t retry = 0;; ++retry) {
        Response manifest = take(request);
        if (retry > 0) report_.manifestOutcome += "; ";
        report_.manifestOutcome += describeTransfer(manifest.statusCode, manifest.error, manifest.body.size());
        if (manifest.bodyTooLarge) {
            report_.manifestOutcome += ", not used";
            return false;
        }
        if (channel.admitManifest(std::move(manifest.body), queue)) {
            report_.manifestOutcome += ", used";
            return true;
        }
        if (!channel.disagreed()) {
            report_.manifestOutcome += ", not used";
            return false;
        }
        report_.manifestOutcome += ", its signature disagrees";
        if (retry == std::size(DisagreementPausesMs)) {
            report_.manifestOutcome += ", not used";
            return false;
        }
        report_.manifestOutcome += ", asked again past caches";
        platform::sleepMilliseconds(DisagreementPausesMs[retry]);
        request = startManifestRequest(address, {}, manifestBound(), CacheUse::pastCaches);
        channel.askAgainPastCaches();
    }
}

// Before the first download: a volume that cannot hold what the manifest lists
// ends the run with "Fail" and figures the player can act on, instead of every
// file failing three times. Without listed sizes, or when the system cannot
// say how much is free, the downloads go ahead as always.
void Updater::checkRoomOnDisk(const DownloadSet& downloadSet, const ListedSizes& sizes) {
    const std::optional<std::uint64_t> available = platform::freeBytesOfVolume("");
    if (!available) return;
    // Most runs have room for every listed byte: then nothing on disk needs a
    // look (two lookups by name per file, on this thread, before the first
    // download). What the files and spools there give back only lowers the need.
    const std::optional<std::uint64_t> atMost =
        bytesNeededOnDisk(downloadSet, sizes, [](const std::string&) { return BytesOnDisk{}; });
    if (!atMost || *available >= *atMost) return;
    const std::optional<std::uint64_t> needed = bytesNeededOnDisk(downloadSet, sizes, [](const std::string& key) {
        BytesOnDisk there;
        const std::string localPath = toLocalPath(key);
        if (const auto file = platform::stampOfRegularFile(localPath)) there.file = file->size;
        if (const auto spool = platform::stampOfRegularFile(toLocalPath(spoolPathFor(key)))) there.spool = spool->size;
        return there;
    });
    if (!needed || *available >= *needed) return;
    throw std::runtime_error(notEnoughRoomText(*needed, *available));
}

// Everything here is under the top-level handler. The window is made only when
// there is something to download, while the first requests are already out: a
// run that finds the install current starts the client as soon as
// verification ends.
RunEnd Updater::run(const std::string& baseUrl, const RunOptions& options) {
    const std::string manifestAddress = manifestUrl(baseUrl);
    report_.manifestUrl = manifestAddress;
    report_.startPhase("manifest");
    ResponseFuture manifestRequest = startManifestRequest(manifestAddress, {}, manifestBound());
    SignedChannel channel(manifestAddress, channelNameOf(baseUrl));
    const std::unique_ptr<VerificationRecord> record = openVerificationRecord(options);

    // Before the verification that starts them: the patches that take them
    // run after it, until the run's end.
    PatchWarmUps warmUps;
    auto shared = std::make_shared<VerificationShared>();
    if (!takeManifest(manifestRequest, channel, manifestAddress, shared->pendingQueue)) return RunEnd::noManifest;
    // The manifest's text and parse tree are gone; their pages would otherwise
    // stay in the run's peak beside the tables verification builds next.
    platform::returnFreedMemory();

    report_.startPhase("verification");
    report_.listed = static_cast<std::int64_t>(shared->pendingQueue.size());
    shared->baseUrl = baseUrl;
    shared->record = record.get();
    shared->clientKey = clientExecutablePath();
    if (record) record->expectEntries(shared->pendingQueue.size());
    shared->findLeftovers = !record || record->spoolsMayRemain();
    // A file about to be cut is most likely stale and about to be patched:
    // its index is asked for while the file is read. Not for one that lists
    // deltas: the one made from the version at the path, when there is one,
    // goes before the patch, and which that is only the file's digest tells.
    shared->beforeCut = [&warmUps, &baseUrl](const std::string& key, const FileEntry& entry, std::uint64_t size) {
        if (entry.packed->deltas.empty()) warmUps.start(buildFileUrl(baseUrl, key), entry.chunks.hex(), size);
    };
    startVerificationWorkers(shared);
    waitForVerificationWorkers(*shared);
    const DownloadSet downloadSet = std::move(shared->downloadSet);
    const ExpectedDigests expected = std::move(shared->expectedDigests);
    report_.current = shared->currentCount.load();
    report_.skipped = shared->skippedCount.load();
    report_.toDownload = static_cast<std::int64_t>(downloadSet.size());
    const ListedSizes sizes = std::move(shared->listedSizes);
    const PatchIndexes patches = std::move(shared->patchIndexes);
    const KeptSpools keptSpools = std::move(shared->keptSpools);
    const PackedFetches packed = std::move(shared->packedFetches);
    const bool listedSpoolsFound = shared->listedSpoolsFound;
    const std::optional<ExpectedDigest> clientListed = std::move(shared->clientListed);
    shared.reset();
    // The queue and the workers' scratch, spread over their threads' arenas.
    platform::returnFreedMemory();
    state_.DownloadTotal = static_cast<std::int32_t>(downloadSet.size());
    state_.ListedBytes = listedBytesOf(downloadSet, sizes);
    if (state_.DownloadTotal > 0) checkRoomOnDisk(downloadSet, sizes);

    // The run's last step, on whichever thread sees the downloads end. A
    // spool stays behind a path given up (for the next run to continue), and
    // one found for a listed file may be a leftover under the next manifest.
    const auto launch = [this, &record, listedSpoolsFound, &clientListed] {
        report_.startPhase("launch");
        if (record) {
            const bool asideLeft = state_.Tally.givenUp.empty() && removeDroppedFiles(*record, report_);
            record->noteSpoolsMayRemain(listedSpoolsFound || !state_.Tally.givenUp.empty() || asideLeft);
            saveVerificationRecord(*record);
        }
        // The client's own file given up: what stands at its name is not the
        // release's (an old client, or a player's), and it would run with the
        // updater's rights and the launch token. Thrown on the download thread,
        // it reaches the run's handler through join().
        const std::string client = clientExecutablePath();
        for (const GivenUpPath& given : state_.Tally.givenUp) {
            if (sameLocalName(given.path, client))
                throw std::runtime_error("The client " + client +
                                         " could not be brought up to date; it was not started.");
        }
        return launchClient(clientListed, record.get());
    };
    if (state_.DownloadTotal <= 0) {
        state_.LaunchReady = true;
        return launch() ? RunEnd::clientStarted : RunEnd::noClient;
    }

    report_.startPhase("downloads");
    // A run killed from here on can leave spools: the record on disk must not
    // say there are none before the first one is made.
    if (record && record->fileSaysNoSpoolsLeft()) {
        record->noteSpoolsMayRemain(true);
        saveVerificationRecord(*record);
    }
    const FileInstaller install = recordingInstaller(record.get());
    BackgroundDownload download(state_, progressWindow_, downloadSet, install, expected, sizes, patches, keptSpools,
                                packed, launch);
    switch (openProgressWindow([&download] { return !download.finished(); })) {
        case WindowOutcome::closed:
            download.stop();
            break;
        case WindowOutcome::shown:
            download.wakeWindowAtTheEnd();
            while (!download.finished()) {
                if (pumpMessage(progressWindow_) == -1) {
                    download.stop();
                    break;
                }
            }
            break;
        case WindowOutcome::none:
            break;
    }
    const RunEnd end = download.join();
    shutdownBrowserHost();
    return end;
}

// After the client has started, or before "Fail" is shown: the log is
// written before the box waits for the player, who may never dismiss it.
// Never throws: the log never changes how the run ends.
void Updater::keepRunLog(std::string ending) {
    try {
        report_.version = UPDATER_VERSION;
        report_.downloads = state_.Tally;  // the scheduler's thread has been joined
        report_.finish(std::move(ending));
        // Scrambled like the other names: the default holds the redirect
        // source's plain name.
        writeRunLog(deployment::runLogFileName(), formatRunEntry(report_));
    } catch (...) {}
}

Updater::Updater(const RunOptions& options) {
    RunObject = this;
    const std::string baseUrl = configureChannel();
    try {
        switch (run(baseUrl, options)) {
            case RunEnd::clientStarted:
                keepRunLog("client started");
                break;
            case RunEnd::noManifest:
                keepRunLog("no usable manifest, client not started");
                break;
            case RunEnd::quit:
                keepRunLog("quit while downloading, client not started");
                break;
            case RunEnd::noClient:
                keepRunLog("no client to start, client not started");
                break;
            case RunEnd::failed:
                break;
        }
    } catch (const std::exception& failure) {
        keepRunLog(std::string("Fail: ") + failure.what());
        showFailure(failure.what());
    }
}

}  // namespace corvane

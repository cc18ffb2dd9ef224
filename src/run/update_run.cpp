#include "run/update_run.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "deployment_literals.h"
#include "net/http_request.h"
#include "install/file_installer.h"
#include "files/install_folder.h"
#include "platform/lifelong_thread.h"
#include "platform/platform.h"
#include "run/channel/channel_config.h"
#include "run/client_launch.h"
#include "run/download/download_scheduler.h"
#include "run/channel/manifest.h"
#include "run/download/download_state.h"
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

void wakeOnly(BrowserWindow&, void*) {}

// The download scheduler on a thread of its own, started as soon as the
// download set is known: the transfers never wait for the window, which the
// UI thread makes and then serves meanwhile. Installation runs on this thread
// too; the counters the page shows are atomics.
class BackgroundDownload {
public:
    BackgroundDownload(DownloadState& state, BrowserWindow& window, const DownloadSet& downloadSet,
                       const FileInstaller& install, const ExpectedDigests& expected, const ListedSizes& sizes,
                       const PatchIndexes& patches)
        : window_(window), thread_([this, &state, &downloadSet, &install, &expected, &sizes, &patches] {
              run(state, downloadSet, install, expected, sizes, patches);
          }) {}
    // Left by an exception of the UI thread: the downloads stop at once, so
    // that the failure is shown without waiting for them.
    ~BackgroundDownload() {
        if (!thread_.joinable()) return;
        events_.stop();
        thread_.join();
    }

    bool finished() const { return finished_.load(); }
    // The user quit: the scheduler cancels what is in flight and returns.
    void stop() { events_.stop(); }
    // From now on the end of the downloads wakes the window's loop.
    void wakeWindowAtTheEnd() { windowServed_.store(true); }
    // Waits for the end and gives the scheduler's; a failure of the downloads
    // is thrown here, on the UI thread, to the run's handler.
    SchedulerEnd join() {
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        return end_;
    }

private:
    void run(DownloadState& state, const DownloadSet& downloadSet, const FileInstaller& install,
             const ExpectedDigests& expected, const ListedSizes& sizes, const PatchIndexes& patches) {
        try {
            end_ = runDownloadScheduler(state, downloadSet, events_, {}, install, expected, sizes, patches);
        } catch (...) {
            failure_ = std::current_exception();
        }
        finished_.store(true);
        if (windowServed_.load()) postToUi(window_, wakeOnly, nullptr);
    }

    BrowserWindow& window_;
    CompletionEvents events_;
    SchedulerEnd end_ = SchedulerEnd::quit;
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

// Installs as the scheduler always does and, with a record, notes each file
// whose body was checked against its digest and now stands at its own path
// (not a body the redirect put under another name, not one that stayed a
// spool): only such a file is known by its bytes. Runs on the scheduler's thread.
FileInstaller recordingInstaller(VerificationRecord* record) {
    if (record == nullptr) return {};
    return [record](std::string path, BodyResult body) {
        const std::string digest = body.checkedMd5();
        const std::string key = path;
        const std::string installedAs = installFile(std::move(path), std::move(body));
        if (!digest.empty() && installedAs == key) record->noteInstalled(key, digest);
    };
}

}  // namespace

// Makes the window as the run always has (title, size, centred, ticker,
// borderless restyle), shows it and puts the progress page in. False when no
// window can be made (no display, no web view), or when the downloads ended
// while it was being made: it then stays hidden.
bool Updater::openProgressWindow(const std::function<bool()>& stillNeeded) {
    progressWindow_.startUrl = StartUrl;
    progressWindow_.title = WindowTitle;
    progressWindow_.width = WindowWidth;
    progressWindow_.height = WindowHeight;
    progressWindow_.resizable = 0;
    progressWindow_.invokeHandler = onPageCommand;
    progressWindow_.owner = &progress_;
    if (createBrowserWindow(progressWindow_) != 0) return false;
    BrowserWindow* window = &progressWindow_;
    platform::startLifelongThread([window] { progressTicker(window); });
    restyleAndHideWindow(progressWindow_);
    if (!stillNeeded()) return false;
    showBrowserWindow(progressWindow_);
    pumpMessage(progressWindow_);
    if (const char* page = loadProgressPage()) evaluateScript(progressWindow_, page);
    return true;
}

// Everything here is under the top-level handler. The window is made only when
// there is something to download, while the first requests are already out: a
// run that finds the install current starts the client as soon as
// verification ends.
RunEnd Updater::run(const std::string& baseUrl, const RunOptions& options) {
    const std::string manifestAddress = manifestUrl(baseUrl);
    report_.manifestUrl = manifestAddress;
    report_.startPhase("manifest");
    ResponseFuture manifestRequest = startManifestRequest(manifestAddress);
    SignedChannel channel(manifestAddress);
    const std::unique_ptr<VerificationRecord> record = openVerificationRecord(options);

    Response manifest = take(manifestRequest);
    report_.manifestOutcome = describeTransfer(manifest.statusCode, manifest.error, manifest.body.size());
    auto shared = std::make_shared<VerificationShared>();
    if (!channel.admitManifest(std::move(manifest.body), shared->pendingQueue)) {
        report_.manifestOutcome += ", not used";
        return RunEnd::noManifest;
    }
    report_.manifestOutcome += ", used";

    report_.startPhase("verification");
    report_.listed = static_cast<std::int64_t>(shared->pendingQueue.size());
    shared->baseUrl = baseUrl;
    setListedWorkingNames(shared->pendingQueue);
    shared->record = record.get();
    if (record) record->expectEntries(shared->pendingQueue.size());
    startVerificationWorkers(shared);
    waitForVerificationWorkers(*shared);
    const DownloadSet downloadSet = std::move(shared->downloadSet);
    const ExpectedDigests expected = std::move(shared->expectedDigests);
    report_.current = shared->currentCount.load();
    report_.skipped = shared->skippedCount.load();
    report_.toDownload = static_cast<std::int64_t>(downloadSet.size());
    const ListedSizes sizes = std::move(shared->listedSizes);
    const PatchIndexes patches = std::move(shared->patchIndexes);
    shared.reset();
    state_.DownloadTotal = static_cast<std::int32_t>(downloadSet.size());
    state_.ListedBytes = listedBytesOf(downloadSet, sizes);

    if (state_.DownloadTotal <= 0) {
        state_.LaunchReady = true;
    } else {
        report_.startPhase("downloads");
        const FileInstaller install = recordingInstaller(record.get());
        BackgroundDownload download(state_, progressWindow_, downloadSet, install, expected, sizes, patches);
        if (openProgressWindow([&download] { return !download.finished(); })) {
            download.wakeWindowAtTheEnd();
            while (!download.finished()) {
                if (pumpMessage(progressWindow_) == -1) {
                    download.stop();
                    break;
                }
            }
        }
        if (download.join() == SchedulerEnd::quit) return RunEnd::quit;
    }

    report_.startPhase("launch");
#if UPDATER_VERIFY_RECORD
    record->save(UPDATER_VERIFY_RECORD_FILE_NAME);
#endif
    shutdownBrowserHost();
    launchClient();
    return RunEnd::clientStarted;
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
        UPDATER_LITERAL_RunLogFileName(logName);
        writeRunLog(unscramble(logName), formatRunEntry(report_));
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
            case RunEnd::failed:
                break;
        }
    } catch (const std::exception& failure) {
        keepRunLog(std::string("Fail: ") + failure.what());
        showFailure(failure.what());
    }
}

}  // namespace corvane

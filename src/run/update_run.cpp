#include "run/update_run.h"

#include <exception>
#include <memory>
#include <thread>

#include "install/install_folder.h"
#include "net/http_request.h"
#include "platform/platform.h"
#include "run/channel_config.h"
#include "run/client_launch.h"
#include "run/download_scheduler.h"
#include "run/manifest.h"
#include "run/run_state.h"
#include "run/scheduler_events.h"
#include "run/signed_channel.h"
#include "verify/verification_pool.h"
#include "window/browser_window.h"
#include "window/progress_report.h"

namespace corvane {

Updater* RunObject = nullptr;

namespace {

BrowserWindow ProgressWindow;

constexpr const char* StartUrl = "data:text/html,<!doctype html><html><body></body></html>";
constexpr const char* WindowTitle = "Corvane Updater";
constexpr std::int32_t WindowWidth = 600;
constexpr std::int32_t WindowHeight = 400;

// Returns false for exit path B. Everything here is under the top-level handler.
bool runFromManifest(const std::string& baseUrl) {
    const std::string manifestAddress = manifestUrl(baseUrl);
    ResponseFuture manifestRequest = startManifestRequest(manifestAddress);
    SignedChannel channel(manifestAddress);

    ProgressWindow.startUrl = StartUrl;
    ProgressWindow.title = WindowTitle;
    ProgressWindow.width = WindowWidth;
    ProgressWindow.height = WindowHeight;
    ProgressWindow.resizable = 0;
    ProgressWindow.invokeHandler = onPageCommand;
    // Without a window (no display, no web view) the run goes on headless.
    const bool hasWindow = createBrowserWindow(ProgressWindow) == 0;
    if (hasWindow) {
        std::thread(progressTicker, &ProgressWindow).detach();
        restyleAndHideWindow(ProgressWindow);
    }

    Response manifest = take(manifestRequest);
    auto shared = std::make_shared<VerificationShared>();
    if (!channel.admitManifest(std::move(manifest.body), shared->pendingQueue)) return false;

    shared->baseUrl = baseUrl;
    setListedWorkingNames(shared->pendingQueue);
    startVerificationWorkers(shared);
    waitForVerificationWorkers(*shared);
    const DownloadSet downloadSet = std::move(shared->downloadSet);
    const ExpectedDigests expected = std::move(shared->expectedDigests);
    shared.reset();
    DownloadTotal = static_cast<std::int32_t>(downloadSet.size());

    if (DownloadTotal <= 0) {
        LaunchReady = true;
    } else if (hasWindow) {
        showBrowserWindow(ProgressWindow);
        pumpMessage(ProgressWindow);
        if (const char* page = loadProgressPage()) evaluateScript(ProgressWindow, page);
        WindowEvents events(ProgressWindow);
        runDownloadScheduler(downloadSet, events, {}, {}, expected);
    } else {
        CompletionEvents events;
        runDownloadScheduler(downloadSet, events, {}, {}, expected);
    }
    if (!LaunchReady) platform::exitProcess();  // the user quit: no client start

    shutdownBrowserHost();
    launchClient();
}

}  // namespace

Updater::Updater() {
    RunObject = this;
    const std::string baseUrl = configureChannel();
    try {
        if (!runFromManifest(baseUrl)) return;
    } catch (const std::exception& failure) {
        platform::showFailure(failure.what());
        platform::exitProcess();
    }
}

}  // namespace corvane

// The update run: the one-shot sequence from the channel to the client launch.
#pragma once

#include <functional>
#include <string>

#include "files/file_entry.h"
#include "net/http_request.h"
#include "run/channel/signed_channel.h"
#include "run/run_log.h"
#include "run/run_options.h"
#include "run/download/download_state.h"
#include "run/progress/progress_report.h"
#include "window/browser_window.h"

namespace corvane {

// How a run ended; it names each way out of the run. The process then ends, in
// main, with exit code 0 whichever it was.
enum class RunEnd {
    clientStarted,  // the downloads are over (or there were none): the client was started
    noManifest,     // no usable manifest arrived: nothing else happened
    failed,         // the run threw and "Fail" was shown (by the constructor, never returned by run)
    quit,           // the player quit while downloading: no client
    noClient,       // the downloads are over, but nothing stood at the client's name to start
};

// What became of the progress window while it was being made.
enum class WindowOutcome {
    shown,   // on screen with its page: the UI thread serves it
    none,    // none could be made, or the downloads ended first: the run goes on headless
    closed,  // the player closed it (or the page asked to quit) while it was made
};

// Constructing an Updater performs the whole run; it owns the run's counters
// and the progress window's record, which the scheduler, the ticker and the
// page commands reach by reference. Never destroyed: the ticker and the
// transfer threads may use them until the process ends.
class Updater {
public:
    explicit Updater(const RunOptions& options = {});
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

private:
    RunEnd run(const std::string& baseUrl, const RunOptions& options);
    bool takeManifest(ResponseFuture& request, SignedChannel& channel, const std::string& address, PendingQueue& queue);
    void checkRoomOnDisk(const DownloadSet& downloadSet, const ListedSizes& sizes);
    WindowOutcome openProgressWindow(const std::function<bool()>& stillNeeded);
    void keepRunLog(std::string ending);

    DownloadState state_;
    ProgressSource progress_{state_};
    BrowserWindow progressWindow_;
    RunReport report_;  // filled as the run goes, written once at its end
};

// The run object, set as the run's first act.
extern Updater* RunObject;

}  // namespace corvane

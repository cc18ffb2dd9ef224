// The download scheduler: fetches every DownloadSet entry, at most twelve at a
// time over HTTP/1.1 (a hundred over HTTP/2, more for small files) and at most three attempts per path, installs each
// body, and counts finished paths (installed or given up) in the run's FinishedCount until it equals its DownloadTotal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/http_request.h"
#include "files/file_entry.h"
#include "run/download/download_state.h"

namespace corvane {

class SchedulerEvents;

inline constexpr std::size_t InFlightCap = 12;
// Over multiplexed connections: each request in flight is a stream, not a
// connection, and a run of small files is bound by round trips until about this
// many are in flight (measured on emulated lines: bench/results/lines.md). A server
// that allows fewer streams is honoured by the transfer threads.
inline constexpr std::size_t MultiplexedInFlightCap = 100;
// Beyond that bound, up to this many while the requests in flight list fewer
// bytes than SmallFilesInFlightBytes together: thousands of small files are
// still bound by round trips at a hundred (5,000 of 4 KiB on a 10 ms line took
// 1.0 s at 100, 0.69 s at 300), while files of a quarter of a megabyte were
// slower with more in flight (the streams share the line's rate and each ends
// later). A path without a listed size counts as over the budget.
inline constexpr std::size_t SmallFilesInFlightCap = 300;
inline constexpr std::int64_t SmallFilesInFlightBytes = 4 << 20;
// No request starts while this many bodies wait for their installation: a body
// below the spool threshold waits in memory (at most 300 x 128 KiB), a larger
// one holds its open spool, and downloads that outrun the disk only pile up.
inline constexpr std::size_t InstallsWaitingCap = 300;
inline constexpr std::int32_t AttemptLimit = 3;
inline constexpr std::int32_t InstalledMarker = 500;
inline constexpr std::int64_t FileRequestLimitMs = 600000;
// Why a path whose body arrived was given up: its install failed.
inline constexpr const char* NotInPlaceText = "the file could not be put in place";

// Starts one file request for a DownloadSet entry; the default is
// startFileRequest(url, 600000, notify, spoolPathFor(path), expected digest).
using RequestStarter =
    std::function<BodyFuture(const std::string& path, const std::string& url, CompletionNotifier notify)>;
// Installs one body under its DownloadSet key; the default is installFile.
// True when the body now stands at the path (or its redirect target); false
// when the install failed and the old file, or nothing, stays. With install
// workers it runs on them, several at once (for different paths; never two
// for one path).
using FileInstaller = std::function<bool(std::string path, BodyResult body)>;

// The bytes the manifest lists for the download set, the start of
// DownloadState::ListedBytes: UnknownListedBytes when a path lists none, since a
// total that leaves out some files would make the bar run ahead. Held far
// below the 64-bit limit whatever a manifest lists. Never throws.
std::int64_t listedBytesOf(const DownloadSet& downloadSet, const ListedSizes& sizes);

enum class SchedulerEnd {
    finished,  // every path is installed or given up; LaunchReady is set
    quit,      // the user asked to quit; requests in flight were cancelled
};

// Runs passes until every path is finished (or a quit). Each pass:
// one wait on events, then requests are started in key order while fewer than
// the bound are in flight, then finished requests are collected in key order.
// The bound is InFlightCap until a response arrives over a multiplexed
// connection, MultiplexedInFlightCap while the latest response came so, and
// InFlightCap again after one that came over HTTP/1.x.
// Exceptions of installation and of a request's task, and a request that cannot
// be started, leave the scheduler after the requests in flight have ended.
// expected: what each path's body must hash to (a body that does not is a
// failed attempt); paths without an entry are not checked.
// run.DownloadTotal must be set to the size of downloadSet and FinishedCount to 0;
// run.Tally gathers what became of the paths, for the run log. The default
// requests count their bytes in run.Transfer. A path given up takes the size it
// lists (sizes) off run.ListedBytes: those bytes will not come. A body that
// arrived but could not be put in place finishes its path as given up, with
// the attempts so far and NotInPlaceText: it is not asked for again in this
// run (the install already retried what may pass), and the next run's
// verification finds the file still differs. A path with a
// chunk index in patches is patched from its old file on its first attempt
// (startPatchRequest), falling back to a whole download within it; later
// attempts download it whole. A path in packed is first fetched by its delta
// or compressed copy (startPackedRequest) on every attempt, which gives way
// to the chunk patch or the whole download within the attempt.
// installWorkers: how many threads put bodies in place (installWorkersFor);
// 0 installs each body on the scheduler's thread as it is collected. A path
// counts as installed, and finished, only once its install has ended; a quit
// or a failure drops the bodies not yet taken up and waits for the installs
// under way before the scheduler returns.
SchedulerEnd runDownloadScheduler(DownloadState& run, const DownloadSet& downloadSet, SchedulerEvents& events,
                                  const RequestStarter& startRequest = {}, const FileInstaller& install = {},
                                  const ExpectedDigests& expected = ExpectedDigests{},
                                  const ListedSizes& sizes = ListedSizes{},
                                  const PatchIndexes& patches = PatchIndexes{}, const KeptSpools* keptSpools = nullptr,
                                  const PackedFetches& packed = PackedFetches{}, std::size_t installWorkers = 0);

}  // namespace corvane

// The downloads' counters. One DownloadState belongs to the run (Updater); the
// scheduler writes it, and the progress refreshes read it (run/progress). Atomics:
// the scheduler and the transfer threads write them while the UI thread reads
// them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "net/transfer_counters.h"

namespace corvane {

// A path the scheduler gave up, with its last attempt's status and error.
struct GivenUpPath {
    std::string path;
    std::int32_t attempts = 0;
    std::int32_t lastStatus = 0;  // 0: no response arrived
    std::string lastError;        // transfer error, or why a 200 was refused; may be empty
};

// A path patched from its old copy, or one whose patch gave way to a whole
// download (why says why).
struct PatchedPath {
    std::string path;
    std::uint64_t reusedBytes = 0;
    std::uint64_t fetchedBytes = 0;
    std::uint32_t requests = 0;
    std::string why;  // empty when patched
};

// What the downloads came to, for the run log. Written only by the scheduler's
// thread and read only once that thread has been joined: no atomics needed.
struct DownloadTally {
    std::int32_t installed = 0;
    std::vector<GivenUpPath> givenUp;
    std::uint64_t bytesReceived = 0;  // every attempt's, failed ones too
    std::vector<PatchedPath> patched;
};

// ListedBytes when some path of the download set lists no size.
inline constexpr std::int64_t UnknownListedBytes = -1;

struct DownloadState {
    std::atomic<std::int32_t> DownloadTotal{0};  // entries of DownloadSet
    std::atomic<std::int32_t> FinishedCount{0};  // finished paths: installed or given up
    std::atomic<bool> LaunchReady{false};        // every path is finished: the client may start
    DownloadTally Tally;
    // The sizes the manifest lists for the download set, less those of paths
    // given up; UnknownListedBytes unless every path lists one. Set before the
    // scheduler starts.
    std::atomic<std::int64_t> ListedBytes{UnknownListedBytes};
    TransferCounters Transfer;  // bytes of the file requests
};

}  // namespace corvane

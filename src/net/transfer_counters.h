// Byte counts of the file transfers, for showing progress. The transfer threads
// add to them for every piece of a body, so they are plain relaxed atomics: no
// lock, no ordering with anything else; a reader sees a value at most a piece
// behind, which is all a progress figure needs.
//
// Cost: one add per piece of at most 16 KiB, about 33,000 for the bench's
// `mixed` release (2,000 files of 256 KiB). Cold runs of it (nginx on
// loopback, headless, 22 runs each, the two builds alternating, 2 shared cores
// under load by other work): median 1.14 s without the
// counters, 1.16 s with them, fastest 0.88 s both; the runs spread from 0.9 to
// 2.0 s, so the difference is within what this machine can resolve.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvane {

struct TransferCounters {
    // Every body byte that arrived, never lowered: what the speed is measured on.
    std::atomic<std::int64_t> arrivedBytes{0};
    // The bytes of attempts that failed. A failed attempt's body is thrown away,
    // or kept in its spool to be continued, when the continuing attempt counts
    // them again as continuedBytes; received bytes are arrived minus discarded
    // plus continued, and a retried file is never counted twice.
    std::atomic<std::int64_t> discardedBytes{0};
    // Bytes a continued body found in its spool (kept from an attempt that
    // broke off, in this run or an earlier one): received without arriving.
    std::atomic<std::int64_t> continuedBytes{0};
    // The lengths the server announced (Content-Length of a 200, or what a 206
    // adds to the bytes already there), the first
    // one of each path only, and how many paths announced one.
    std::atomic<std::int64_t> announcedBytes{0};
    std::atomic<std::int32_t> announcedPaths{0};
    // Bytes of the files being patched that come from their old copies and so
    // need not cross the network: the bar's total leaves them out.
    std::atomic<std::int64_t> reusedBytes{0};

    std::int64_t receivedBytes() const {
        // Two loads, not one instant: off by what moved in between, which the
        // next refresh puts right.
        return arrivedBytes.load(std::memory_order_relaxed) - discardedBytes.load(std::memory_order_relaxed) +
               continuedBytes.load(std::memory_order_relaxed);
    }
};

// Where one file request reports its bytes; both null: nowhere. pathAnnounced
// belongs to the request's path and outlives the request (the scheduler owns
// it), so only the first attempt that gets a length counts it.
struct TransferReport {
    TransferCounters* counters = nullptr;
    std::atomic<bool>* pathAnnounced = nullptr;
};

}  // namespace corvane

// Blocking requests for a file's chunk index and for byte ranges of the file,
// made one after another on one connection, on the calling thread. A patch
// makes a handful of them in order and each answer decides the next, which a
// blocking client says plainly; the transfer threads keep serving the other
// downloads meanwhile.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/byte_ranges.h"
#include "net/transfer_counters.h"

namespace corvane {

// What a request for ranges came to.
struct RangeAnswer {
    enum class Kind {
        failed,  // no usable answer (error status, broken transfer, a body that does not parse)
        pieces,  // a 206: body holds the pieces
        whole,   // a 200: the whole file went to the whole-body writer
    };
    Kind kind = Kind::failed;
    std::string body;
    std::vector<RangePiece> pieces;
    std::int32_t status = 0;
    std::string error;
};

// Takes a 200's whole body piece by piece; false stops the transfer.
using WholeBodyWriter = std::function<bool(const char* data, std::size_t size)>;

class RangeClient {
public:
    // cancelled is read during every transfer (a set flag ends it within about
    // a second); counters, when given, count every body byte as arrived. No
    // request runs past deadline: the conversation as a whole is bounded, not
    // only each request (a server may hold every answer just under the stall
    // limit).
    RangeClient(const std::atomic<bool>& cancelled, TransferCounters* counters,
                std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // The same on a handle the caller keeps (and uses on this thread only):
    // its connection outlives the client, so the next client on that handle
    // finds it open. The handle's settings start afresh. Null: a handle of
    // the client's own.
    RangeClient(CURL* kept, const std::atomic<bool>& cancelled, TransferCounters* counters,
                std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    ~RangeClient();
    RangeClient(const RangeClient&) = delete;
    RangeClient& operator=(const RangeClient&) = delete;

    // The body of a 200 of at most limit bytes; nullopt for anything else
    // (another status, a failed transfer, a longer body, which is cut off as
    // soon as it passes the limit). Never throws (apart from allocation).
    std::optional<std::string> fetchSmall(const std::string& url, std::size_t limit);

    // Asks for the ranges (ascending, disjoint) in one request. A 206 is kept
    // in memory up to limit bytes and split into its pieces; a 200 is the
    // whole file and goes to whole as it arrives. Never throws (apart from
    // allocation).
    RangeAnswer fetchRanges(const std::string& url, const std::vector<ByteRange>& ranges, std::size_t limit,
                            const WholeBodyWriter& whole);

    std::uint32_t requests() const { return requests_; }
    std::uint64_t bytesReceived() const { return bytesReceived_; }
    // Counts requests made for this client's conversation on its behalf
    // (earlier, by another client), as if it had made them.
    void countEarlier(std::uint32_t requests, std::uint64_t bytes) {
        requests_ += requests;
        bytesReceived_ += bytes;
    }
    // True once a request failed, or was not made, because the deadline came.
    bool outOfTime() const { return outOfTime_; }

private:
    struct Transfer;
    bool perform(Transfer& transfer, const std::string& url, const std::string& range);

    CURL* curl_;
    bool owned_;
    const std::atomic<bool>& cancelled_;
    TransferCounters* counters_;
    std::chrono::steady_clock::time_point deadline_;
    bool outOfTime_ = false;
    std::uint32_t requests_ = 0;
    std::uint64_t bytesReceived_ = 0;
};

}  // namespace corvane

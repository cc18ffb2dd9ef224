// The body of one request as it arrives: kept in memory or in its spool
// file, continued from a spool a broken-off transfer left, hashed, bounded and
// counted. Used by the request layer (http_request.cpp) on the transfer
// threads, and before a request on the caller's thread (prepareResume).
#pragma once

#include <curl/curl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "files/expected_digest.h"
#include "files/spool_file.h"
#include "net/body_check.h"
#include "net/body_stage.h"
#include "net/transfer_counters.h"

namespace corvane {

// Where a body goes while it arrives: memory, and, when the request names a
// spool file, that file once the body is announced or grows beyond the
// threshold (a smaller one stays in memory, and its installation writes it to
// the spool in one call). Also
// feeds the running digest. A spooled body never falls back to memory: when the
// file cannot be made or written, the transfer fails.
//
// A spool left by a transfer that broke off is continued: the request asks for
// the rest under the validator of the response its bytes came from, a 206 whose
// range starts at the spool's end appends to it, a 200 starts it again. The
// spool stays open from its creation or continuation until installation takes
// it: every byte hashed is written through that one handle.
struct BodySink {
    CURL* handle = nullptr;
    std::string* memory = nullptr;
    std::string* spoolPath = nullptr;  // null or empty: memory only; another free name when the first is blocked
    const ExpectedDigest* expected = nullptr;
    std::unique_ptr<BodyDigest> digest;  // null: the body cannot be checked
    std::FILE* spool = nullptr;
    std::unique_ptr<char[]> spoolBuffer;                     // outlives spool: freed after fclose
    bool noteMayExist = false;                               // a resume note was found or written for the spool
    std::size_t memoryLimit = static_cast<std::size_t>(-1);  // the most of a body kept in memory
    bool failed = false;                                     // the body could not be kept; the request fails
    bool overBound = false;                                  // announced or grown beyond memoryLimit
    bool sized = false;                                      // the response's status and length have been looked at
    std::optional<ResumePoint> resumeFrom;                   // asked for: the rest after the spool's bytes
    bool resumed = false;                                    // the server sent that rest (206); it is appended
    bool resumable = false;                                  // the spool's bytes and its note belong together
    long status = 0;                                         // of the response whose body arrives
    // Headers of the latest response (a redirect's are dropped at the next status line).
    std::string entityTag;
    std::string lastModified;
    std::string contentRange;
    curl_off_t announced = -1;
    TransferReport report;
    std::int64_t attemptBytes = 0;     // this attempt's share of report.counters->arrivedBytes
    std::int64_t continuedCredit = 0;  // and of report.counters->continuedBytes
    std::error_code writeError;        // the system's reason when the spool could not be written
    BodyHandling handling;             // the body's bound and the stage it passes through
    std::uint64_t bodyBytes = 0;       // of the whole body so far, a continued spool's included
    bool refused = false;              // over handling.mostBytes, or its stage refused it: it goes
    std::string refusal;               // why, in the run log's words

    // Keeps the system's reason of the spool call that just failed (a full
    // disk reads "No space left on device" in the run log); false, always.
    bool spoolFailed() {
        if (!writeError && errno != 0) writeError = std::error_code(errno, std::generic_category());
        return false;
    }

    BodySink() = default;
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;
    // A spool still open here (a request that never started) is closed, and
    // stays for the next request.
    ~BodySink() { closeSpool(); }

    bool canSpool() const { return spoolPath != nullptr && !spoolPath->empty(); }

    // The validator a later request would send to continue this body.
    std::string validator() const;

    void openBuffer();

    // Notes what a later request needs to continue the spool made afresh for
    // this response; without a validator it cannot be continued.
    void noteForResume();

    // Large body: from here on it goes to the file through a buffer of our own.
    bool moveToSpool();

    // Before the request, on the caller's thread: a spool a broken-off
    // transfer left, when it is the updater's own, is opened, its bytes fed to
    // the digest (which covers the whole body) and kept open at its end for the
    // rest. Reading a spool of gigabytes takes a while; no transfer thread
    // waits for it. True when the spool already holds the whole body.
    bool prepareResume();

    // The spool found is not continued after all: it goes, and the body is
    // fetched from its first byte.
    void dropResume();

    // The body begins again from its first byte.
    void restartDigest() {
        if (digest != nullptr) digest = std::make_unique<BodyDigest>(*expected);
        if (handling.stage) handling.stage->restart();
        bodyBytes = 0;
    }

    // The body's next bytes against its bound and through its stage; false
    // refuses it (refused, refusal).
    bool pass(const char* data, std::size_t length);

    // A 206 for the rest: appended to the spool opened and read before the
    // request. The range must start exactly where the spool ends.
    bool continueSpool();

    // Once the headers are in: a 206 continues the spool; a body announced
    // beyond the threshold is spooled from its first byte; one that stays in
    // memory gets its whole buffer at once rather than growing by copies, up to
    // a bound, since the announced length is only the server's word.
    bool prepareFor();

    // The length of a body that is the file (not an error page), counted once
    // per path whichever attempt gets it.
    void announce(curl_off_t length);

    void count(std::size_t length);

    // A spool found whole: its bytes count as received, and its length as the
    // path's announced one.
    void creditWholeSpool();

    // The attempt failed: its bytes are thrown away with its body.
    void discardCount();

    // Libcurl's write callback minus its calling convention; false fails the
    // transfer.
    bool take(const char* data, std::size_t length);

    // A spooled body is written out and kept open for installation; false when
    // anything written to it failed. A body below the threshold stays in
    // memory.
    bool finish();

    // The complete spool, handed to the body with its handle.
    SpooledBody takeSpool();

    bool closeSpool();

    // After a failed request. A transfer that broke off before a byte of its
    // body leaves a leftover spool as it found it; one that broke off in a
    // body it was spooling leaves what arrived for the next request, when that
    // can be continued (written whole so far, under a note). Otherwise the
    // spool and its note go.
    void keepOrDiscardSpool(bool brokeOff, bool wholeBody);

    void discardSpool();
};

// libcurl's header and write callbacks; target is the BodySink.
size_t readHeader(char* data, size_t size, size_t count, void* target);
size_t appendBody(char* data, size_t size, size_t count, void* target);

}  // namespace corvane

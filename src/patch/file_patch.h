// Patching a stale file from its old copy: the file's chunk index is fetched
// and checked against the manifest's digest of it, the old copy is cut the same
// way, and only the chunks it lacks are fetched with Range requests; the new
// file is assembled in its spool file from the old copy's bytes and the
// fetched ones, and the whole-file digest decides as for any body. Chunks the
// old copy lacks may also come from other stale files' old copies (OldCopies).
// Anything that goes wrong falls back to a whole download in the same attempt,
// and so does a patch that runs out of its time (the whole-file limit, over
// index, hints and ranges together) or of its requests (a few per group of
// its plan), whatever the server answers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/expected_digest.h"
#include "files/old_cut.h"
#include "patch/old_copies.h"
#include "net/http_request.h"
#include "net/transfer_counters.h"

namespace corvane {

struct PatchRequest {
    std::string key;                  // the download key: forward-slash path of the file
    std::string url;                  // the file's URL; its index is at url + ".corvane-chunks"
    std::string indexDigest;          // SHA-256 of the index, 64 lower-case hex (the entry's chunks attribute)
    std::string spoolPath;            // where the new file is assembled (spoolPathFor(key))
    ExpectedDigest expected;          // what the new file must hash to; a patch needs an MD5 to check
    std::int64_t timeoutMs = 600000;  // for the whole patch, and again for the whole download it may fall back to
    TransferReport report;
    // Other stale files' old copies, where chunks the file's own old copy
    // lacks (or all of them, when it has none) may be found; may be null.
    std::shared_ptr<OldCopies> others{};
    // The own old copy's chunks as verification cut them, when it did: used
    // while the old copy opened has the stamp they were cut with.
    std::shared_ptr<const OldCut> oldCut{};
    // Above zero: the bytes the way after the patch would fetch (a compressed
    // copy's listed size). A plan that would fetch as many, its index
    // included, gives way before its first range.
    std::uint64_t otherWayBytes = 0;
    // False: a patch that gives way ends as BodyFailed, the reason in its
    // outcome, for the caller's next way, rather than fetching the file whole.
    bool wholeWhenNotPatched = true;
};

// Starts the patch on one of the patch threads (started on first use, living
// until exit) and gives the handle its result comes through, as a file
// request's would: the assembled spool file, a whole body when the server
// answered a range request with the whole file or the patch fell back to a
// whole download, or BodyFailed. The outcome tells whether the body was
// patched, the bytes reused and the requests made. notify is called on the
// patch thread once the result is stored. Cancelling the handle stops the
// patch, or the whole download it fell back to. Throws std::system_error when
// no patch thread can be started.
BodyFuture startPatchRequest(PatchRequest request, CompletionNotifier notify = {});

namespace patching {
struct WarmIndex;
}

// Chunk indexes asked for ahead of their patches, while verification still
// reads the old copies: a patch thread's connection (TCP and TLS, a round trip
// or two each) then opens beside that work instead of before the patch, and
// the patch of that file, started later on the same thread, takes the answer
// instead of asking. The run holds one; what no patch took is dropped with it
// (a file found current after all costs that request and nothing else). At
// most one at a time per patch thread.
class PatchWarmUps {
public:
    PatchWarmUps() = default;
    ~PatchWarmUps();
    PatchWarmUps(const PatchWarmUps&) = delete;
    PatchWarmUps& operator=(const PatchWarmUps&) = delete;

    // Starts asking for the first part of the chunk index of the file at
    // fileUrl (listed with indexDigest; fileSize, the file's listed size or
    // its old copy's, says how much) on a patch thread that has none under way. False when every
    // patch thread has one, this file already has one, or no patch thread
    // can be started. Safe from several threads at once.
    bool start(const std::string& fileUrl, const std::string& indexDigest, std::uint64_t fileSize);

private:
    std::mutex lock_;
    std::vector<std::shared_ptr<patching::WarmIndex>> started_;
};

}  // namespace corvane

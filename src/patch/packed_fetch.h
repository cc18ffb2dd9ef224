// Fetching a stale file by a smaller way its entry names: the delta from the
// very version verification found at the path, else the chunk patch when its
// plan fetches fewer bytes than the compressed copy, else that copy. The
// way's file is fetched like any body (spooled, continued after a break,
// checked against its MD5 and SHA-256 as it arrives), then unpacked into the
// file's spool, and the whole-file digests decide as for any body. A way that
// fails gives way to the next within the same attempt, and the last is the
// way the file would take without them (the chunk patch or the plain file).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "files/expected_digest.h"
#include "files/file_entry.h"
#include "net/http_request.h"
#include "net/transfer_counters.h"
#include "patch/file_patch.h"

namespace corvane {

struct PackedRequest {
    std::string key;                  // the download key: forward-slash path of the file
    std::string url;                  // the plain file's URL; the ways' names are made from it
    std::string spoolPath;            // where the new file is unpacked (spoolPathFor(key))
    ExpectedDigest expected;          // what the new file must hash to; the ways need an MD5 to check
    PackedFetch ways;                 // the delta (for the version at the path) and the compressed copy
    std::int64_t timeoutMs = 600000;  // each way's request
    TransferReport report;
    // The chunk patch, when the file can be patched this attempt: tried after
    // the delta and before the compressed copy, to which it gives way when
    // its plan would fetch as many bytes as the copy has.
    std::optional<PatchRequest> patch;
    // Starts the way the file takes without these: the last in the attempt.
    std::function<BodyFuture(CompletionNotifier notify)> fallback;
};

// Starts the request on the unpacking thread (started on first use, living
// until exit) and gives the handle its result comes through, as a file
// request's would. One unpacks at a time, which keeps a delta's memory (the
// old file and the decoder's window) to one file's. notify is called once the
// result is stored. Cancelling the handle stops whichever way is running.
// Throws std::system_error when the thread cannot be started.
BodyFuture startPackedRequest(PackedRequest request, CompletionNotifier notify = {});

// The old file at the download key, the one verification judged, opened for
// reading; false when there is none to open. The one place a delta reads its
// base from.
bool openHeldCopy(const std::string& key, std::FILE** file);

}  // namespace corvane

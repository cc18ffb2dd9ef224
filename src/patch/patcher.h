// One patch's state and steps, shared by the units that hold them: the
// sequence (patch_attempt.cpp), the index fetch (patch_index_fetch.cpp), the
// plan from the old copies (patch_plan.cpp), the hints (patch_hints.cpp) and
// the ranges fetched and assembled in the spool (patch_assembly.cpp). Only
// those and the patch threads (file_patch.cpp) include it.
//
// Memory: the new file's index (16 bytes a chunk), the old copies' chunk table
// (32 bytes for each chunk the new file has too), at most one group of fetched
// ranges (GroupBytes) at a time and, for chunks overwritten in place, the
// hints of at most HintedBytesLimit of them with the changed stretches found.
// For a 16 GiB file at the default 32 KiB average that is about 8 MB and 16 MB
// of tables, 16 MiB of ranges, and a few MB of hints and stretches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/chunk_index.h"
#include "net/body_check.h"
#include "net/byte_ranges.h"
#include "net/http_request.h"
#include "net/range_client.h"
#include "patch/file_patch.h"

namespace corvane::patching {

// The most range bytes one request asks for, and so the most held at once.
constexpr std::uint64_t GroupBytes = 16u << 20;
// Ranges per request: about 1.5 KB of Range header, well inside what servers take.
constexpr std::size_t GroupRanges = 64;
// The first request for an index asks for at least this much of it, and for
// as much as the old copy says the index holds (firstIndexAsk), up to
// IndexFirstAskMost; a longer index takes a second request for the rest.
constexpr std::uint64_t IndexFirstAsk = 64u << 10;
// The index of an 8 GiB file at the default average: an old copy that claims
// more (a sparse file of a disk's size) would only make the first ask fetch
// hints that are never used.
constexpr std::uint64_t IndexFirstAskMost = 4u << 20;
// The most fetch bytes one patch looks at with hints: their hints (2 MiB at
// the default block) and the changed stretches found (16 bytes each) are held
// for the whole patch. Past it, chunks are fetched whole.
constexpr std::uint64_t HintedBytesLimit = 1ull << 30;
constexpr std::size_t CopyBlock = 1u << 20;
// A patch that would reuse less than 1/Worthwhile of the file fetches it whole:
// ranges cost more per byte than one plain body.
constexpr std::uint64_t Worthwhile = 20;
// Old bytes read without a chunk in common before a patch gives up, at least.
constexpr std::uint64_t NothingInCommonAfter = 16u << 20;
// Other files' old copies are read for at most this many times the bytes the
// own old copy lacks: cutting runs at several hundred MB/s, a player's line at
// a few to a few tens.
constexpr std::uint64_t OtherCopiesReadFactor = 16;
// Unchanged bytes between two changed hint blocks of one segment shorter than
// this are fetched with them: a range costs a part's headers in the answer
// and a place among the GroupRanges of a request, more than a few blocks.
constexpr std::uint64_t GapWorthAsking = 4096;
// The requests a patch may make after its index, per group of its plan (and
// one group's worth for the hints): a server that answers several ranges with
// one, or hints that lie, cost at most this before the whole download.
constexpr std::uint32_t RequestsPerGroup = 4;

// The first part of a file's chunk index, asked for on a patch thread while
// verification still reads the old copy: that thread's connection is then
// open when the patch starts there, and its first answer already in. Shared
// by the run's PatchWarmUps, the patch threads and the patch that takes it.
struct WarmIndex {
    std::string url;          // the index's
    std::string indexDigest;  // the file entry's chunks attribute
    std::uint64_t firstAsk = 0;
    int thread = 0;                    // the patch thread whose connection it opens
    std::atomic<bool> dropped{false};  // the run is over: a request under way ends
    bool taken = false;                // a patch has it (under the patch threads' lock)
    std::mutex lock;
    std::condition_variable finished;
    // Under lock; the answer once done.
    bool done = false;
    bool answered = false;  // the bytes came (whole: the server sent the whole index file)
    bool whole = false;
    std::int32_t status = 0;
    std::string bytes;
    std::uint32_t requests = 0;
    std::uint64_t bytesReceived = 0;
};

// How much of an index a first request asks for, the old copy's chunks
// counted or guessed: the new file is most often about as long as its old
// copy and cut into as many chunks, so the index and its request are one (and
// a few of its first hints come too).
std::uint64_t indexAskFor(std::uint64_t oldChunks);

// Bytes [first, first + length) of the index file at url, or the whole file
// (whole set) when the server sends it instead; answered false when neither
// came (status tells the server's answer).
struct IndexBytes {
    bool answered = false;
    bool whole = false;
    std::int32_t status = 0;
    std::string bytes;
};
IndexBytes askIndexBytes(RangeClient& client, const std::string& url, std::uint64_t first, std::uint64_t length);

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

struct OldChunk {
    ChunkHash hash;
    std::uint32_t length;
    std::uint32_t from;  // 0: the file's own old copy; k: the others' copy k - 1
    std::uint64_t offset;
};

// A stretch of the new file: bytes copied from the old copy, or a range fetched.
struct Segment {
    bool fetch = false;
    std::uint64_t target = 0;  // where it goes in the new file
    std::uint64_t source = 0;  // where it comes from in the old copy (copies)
    std::uint64_t length = 0;
    std::size_t firstChunk = 0;  // the index's chunks it covers
    std::size_t chunkCount = 0;
    std::uint32_t from = 0;  // which old copy (OldChunk::from)
    // A fetch overwritten in place (hinted): its bytes stand in the own old
    // copy at target + delta, and only the ranges in needs differ from them.
    bool hinted = false;
    std::int64_t delta = 0;
    std::vector<ByteRange> needs{};
};

// Thrown when the server answered a range request with the whole file.
struct WholeInstead {};

// Why a patch gave way to a whole download, for the run log.
struct NoPatch {
    std::string why;
};

class Patcher {
public:
    // kept: the patch thread's handle, whose connection the requests use
    // (null: a handle of the patch's own); warm: the index asked for ahead
    // for this very file, when one was.
    Patcher(const PatchRequest& request, const std::atomic<bool>& cancelled, CURL* kept = nullptr,
            std::shared_ptr<WarmIndex> warm = {})
        : request_(request),
          spoolPath_(request.spoolPath),
          cancelled_(cancelled),
          client_(kept, cancelled, request.report.counters, deadlineOf(request.timeoutMs)),
          warm_(std::move(warm)) {}
    ~Patcher() { dropSpool(); }

    // The result when the patch decided the attempt (a patched body, or the
    // whole body a server sent instead, good or bad); nullopt, with why(), when
    // a whole download should follow.
    std::optional<BodyResult> run();

    const std::string& why() const { return why_; }

    // The bytes taken from the old copy leave the progress total while the
    // patch stands; a patch that gives way puts them back.
    void credit(std::int64_t bytes);
    const RangeClient& client() const { return client_; }

private:
    // The whole patch (index, hints, ranges) is bounded like the whole
    // download it stands for; the download it may fall back to has its own.
    static std::chrono::steady_clock::time_point deadlineOf(std::int64_t timeoutMs);

    // The fetch segments plan[next...] one request asks for: up to
    // GroupRanges of them and GroupBytes; last is the last plan index the
    // group covers.
    static std::vector<std::size_t> groupAt(const std::vector<Segment>& plan, std::size_t next, std::size_t& last);

    static std::size_t groupCount(const std::vector<Segment>& plan);

    std::optional<BodyResult> attempt();

    // The index without its hints (what the manifest vouches for): its first
    // firstAsk bytes, then the rest when its header says there is more.
    // Hints that came with it (past its end, or a server that sends the whole
    // file) are kept.
    ChunkIndex fetchIndex(std::uint64_t firstAsk);

    // How much of the index the first request asks for (indexAskFor).
    std::uint64_t firstIndexAsk(std::FILE* old) const;

    // The first part of the index as the warm-up fetched it, once it is done;
    // its request and bytes are counted as this patch's. False when there
    // was none, or the patch was cancelled while it ran.
    bool takeWarmIndex(const std::string& url, IndexBytes& early);

    // The old copy's chunks as verification cut them, when they are of this
    // index's parameters and the old copy is still as it was then: appended
    // to table (those wanted) instead of reading the file again.
    bool takeVerifiedCut(std::FILE* old, const ChunkParams& params, const std::vector<ChunkHash>& wanted,
                         std::vector<OldChunk>& table) const;

    // Bytes [first, first + length) of the index file, or the whole file
    // (whole set) when the server sends it instead. False when neither came.
    bool fetchIndexBytes(const std::string& url, std::uint64_t first, std::uint64_t length, std::string& out,
                         bool& whole);

    // Chunks overwritten in place: a run of fetches between two stretches of
    // the own old copy that sit as far apart there as in the new file (or the
    // file's ends) has its old counterpart at the same distance. For each of
    // its hint blocks, the hint is compared with the old bytes there, and
    // only the blocks that differ are fetched; the chunk hashes check the
    // result when it is written. Hints that cannot be had leave the fetches
    // whole.
    void useHints(const ChunkIndex& index, std::vector<Segment>& plan);

    static std::uint64_t neededBytes(const std::vector<ByteRange>& needs);

    // However many blocks differ, a group's segments ask for no more ranges
    // than one request carries: the smallest gaps inside hinted segments are
    // fetched with the blocks around them until the group fits. Hints then
    // never add a request to those of the plan without them.
    void fitGroupsToOneRequest(std::vector<Segment>& plan);

    // Fetches the hint ranges of the index file (beyond those that came
    // with the index) into hints, keyed by their offset. False when any
    // cannot be had.
    bool fetchHints(const std::vector<ByteRange>& ranges, std::map<std::uint64_t, std::string>& hints);

    // Whether the hint of the new file's block (at hintOffset in the index
    // file) is that of the old bytes at the same place plus delta.
    bool sameBlock(const std::map<std::uint64_t, std::string>& hints, std::uint64_t hintOffset, std::uint64_t blockAt,
                   std::uint64_t blockLength, std::int64_t delta, std::uint64_t oldSize,
                   std::vector<std::uint8_t>& buffer);

    // The file's own old copy, opened through the install tree's folder
    // handles; null when there is none to open, or a link on the way would
    // lead elsewhere.
    FileHandle openOld();

    // Appends to table the chunks of an old copy, read from its current
    // position, whose hashes are wanted (sorted). The file's own old copy,
    // when it shares nothing with the new file in its first quarter, is taken
    // for one that shares nothing at all: reading the rest would only delay
    // the download. Another file's copy is read to its end (bounded by
    // lendFromOthers): the half of a split pack that a file takes is often its
    // last. False when a read fails.
    bool chunkInto(std::FILE* file, std::uint64_t size, const ChunkParams& params, const std::vector<ChunkHash>& wanted,
                   std::uint32_t from, std::vector<OldChunk>& table);

    static void sortTable(std::vector<OldChunk>& table);

    // Looks for the chunks the plan fetches in the other stale files' old
    // copies, in key order, while the bytes read stay within
    // OtherCopiesReadFactor times those missing; adds what it finds to table.
    void lendFromOthers(const ChunkIndex& index, const std::vector<Segment>& plan, std::vector<OldChunk>& table);

    std::vector<Segment> planSegments(const ChunkIndex& index, const std::vector<OldChunk>& table);

    void openSpool();

    void dropSpool();

    // Fetches the ranges the group's segments need, all in one request while
    // the server answers multipart/byteranges. A server that answers several
    // ranges with one of them, or all of them merged into one, is asked one
    // range per segment from then on (a hinted segment's needs as one span):
    // hints never add a request to the plan's. False when the server sent the
    // whole file instead (it is then in the spool); throws NoPatch when a
    // range cannot be had or the patch's requests run out.
    bool fetchGroup(std::vector<Segment>& plan, const std::vector<std::size_t>& group);

    // Every request of the patch goes through here: none beyond requestCap_.
    RangeAnswer fetch(const std::string& url, const std::vector<ByteRange>& ranges, std::uint64_t limit,
                      const WholeBodyWriter& whole);

    // One request; false when the answer is the whole file.
    bool ask(const std::vector<ByteRange>& ranges, std::uint64_t limit);

    const char* findRange(const ByteRange& range) const;

    // The server sent the whole file for a range request: it is the body, as
    // a plain download's would be, from its first byte.
    bool takeWhole(const char* data, std::size_t size);

    bool restartSpool();

    void write(const Segment& segment, const ChunkIndex& index);

    // A fetch overwritten in place: the old bytes at the same place with the
    // fetched blocks laid over them, each chunk checked; a chunk that does
    // not match (a hint matched bytes that differ) is fetched whole.
    void writeHinted(const Segment& segment, const ChunkIndex& index);

    // Another file's chunks, each checked against the index before it is used.
    void copyChecked(const Segment& segment, const ChunkIndex& index);

    void put(const char* data, std::uint64_t size);

    TransferOutcome outcome(std::int32_t status) const;

    // The spool, written out but kept open: installation judges what it
    // renames by this handle (see SpooledBody).
    bool flushSpool() { return std::fflush(spool_.get()) == 0 && !std::ferror(spool_.get()); }

    SpooledBody handOverSpool() { return SpooledBody(spoolPath_, spool_.release(), std::move(spoolBuffer_)); }

    BodyResult finishPatched();

    // The server answered a range request with the whole file: that is this
    // attempt's body, checked like a plain download's, never fetched again.
    BodyResult finishWhole();

public:
    // The whole body a server sent broke off: the attempt failed as a plain
    // download's would.
    struct WholeBroke {
        std::string why;
    };

private:
    struct Fetched {
        std::string bytes;
        std::vector<RangePiece> pieces;
    };

    const PatchRequest& request_;
    std::string spoolPath_;  // request_.spoolPath, or the free name the spool took beside it
    const std::atomic<bool>& cancelled_;
    RangeClient client_;
    std::shared_ptr<WarmIndex> warm_;
    FileHandle old_;
    std::unique_ptr<char[]> spoolBuffer_;  // before spool_: outlives it
    FileHandle spool_;
    std::unique_ptr<char[]> copyBuffer_;
    std::vector<std::uint8_t> chunkBuffer_;  // one chunk of another file's copy (at most 16 MiB)
    std::vector<char> assembly_;             // one chunk of a hinted fetch segment
    std::int32_t lastStatus_ = 0;            // of the last index request
    std::uint64_t hintsAt_ = 0;              // where the index file's hints begin
    std::string knownHints_;                 // the start of the hints, when they came with the index
    std::unique_ptr<BodyDigest> digest_;
    std::deque<Fetched> bodies_;  // a deque: pointers into earlier bodies stay valid as more come
    bool oneRangePerRequest_ = false;
    std::uint32_t requestCap_ = std::numeric_limits<std::uint32_t>::max();  // set once the plan is known
    bool wholeStarted_ = false;
    std::int32_t wholeStatus_ = 200;
    std::uint64_t reused_ = 0;
    std::uint64_t fetched_ = 0;
    std::int64_t credited_ = 0;
    std::string why_;
};

}  // namespace corvane::patching

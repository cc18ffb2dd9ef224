// The plan's ranges fetched a group at a time and the new file written in its
// spool from old and fetched bytes, each through the body's digest.

#include "patch/patcher.h"

#include <algorithm>
#include <cstring>

#include "files/content_chunker.h"
#include "files/spool_file.h"
#include "platform/platform.h"

namespace corvane::patching {

namespace {

// The ranges a fetch segment asks the server for.
std::vector<ByteRange> needsOf(const Segment& segment) {
    // Only a hinted segment has its own list of needs, the rest of it coming from the old file;
    // any other fetch segment is needed whole, as one range at its place in the new file.
    if (segment.hinted) return segment.needs;
    return {ByteRange{segment.target, segment.length}};
}

}  // namespace

// Throws NoPatch when the spool cannot be made. The buffer is set before the first write, as
// setvbuf requires, and restartSpool uses the same buffer again.
void Patcher::openSpool() {
    // A note left by a whole download that broke off would have the next
    // run continue these bytes as if they were that download's.
    removeResumeNote(spoolPath_);
    spool_.reset(createSpoolFile(spoolPath_));
    if (!spool_) throw NoPatch{"the spool file could not be made"};
    spoolBuffer_.reset(new char[CopyBlock]);
    std::setvbuf(spool_.get(), spoolBuffer_.get(), _IOFBF, CopyBlock);
    digest_ = std::make_unique<BodyDigest>(request_.expected);
}

// Does nothing when no spool is held, so it may be called after restartSpool failed to make one.
void Patcher::dropSpool() {
    if (!spool_) return;
    spool_.reset();
    removeSpoolFile(spoolPath_);
}

// True once findRange finds all the group needs in bodies_; false when the server answered with
// the whole file, which takeWhole has by then written over the patched bytes. All ranges are asked
// for in one request first. The plan is not const because a segment's needs may be widened here.
bool Patcher::fetchGroup(std::vector<Segment>& plan, const std::vector<std::size_t>& group) {
    if (!oneRangePerRequest_) {
        std::vector<ByteRange> ranges;
        std::uint64_t bytes = 0;
        for (std::size_t j : group) {
            for (const ByteRange& range : needsOf(plan[j])) {
                ranges.push_back(range);
                // The limit leaves 200 bytes beyond each range and 4096 beyond the request: three
                // ranges of 1000 bytes give 3 * 1200 + 4096 = 7696.
                bytes += range.length + 200;
            }
        }
        if (ranges.empty()) return true;
        if (!ask(ranges, bytes + 4096)) return false;
        // Looks for the bytes, not for as many pieces as ranges: a server may join neighbouring
        // ranges into one piece, which still covers both.
        if (std::all_of(ranges.begin(), ranges.end(), [&](const ByteRange& range) { return findRange(range); }))
            return true;
        // Asking for a lone range by itself would only repeat the same request. With several, this
        // group and the later ones go on with a request for each segment.
        if (ranges.size() == 1) throw NoPatch{"the server did not send a range asked for"};
        oneRangePerRequest_ = true;
    }
    for (std::size_t j : group) {
        Segment& segment = plan[j];
        const std::vector<ByteRange> needs = needsOf(segment);
        // Segments the joint answer did cover are not asked for again. An empty list of needs
        // passes here too, so front() and back() below have an element.
        if (std::all_of(needs.begin(), needs.end(), [&](const ByteRange& need) { return findRange(need); })) continue;
        // Counts on needs in ascending order. Needs of 50 bytes at 100 and 20 at 300 give a span
        // at 100 of 320 - 100 = 220 bytes; 70 of them were needed, so reused_ falls by 150. The
        // span then replaces the needs, so that writeHinted looks up the range that was really
        // asked for.
        const ByteRange span{needs.front().first, needs.back().first + needs.back().length - needs.front().first};
        if (segment.hinted && needs.size() > 1) {
            // The gaps between its needs come too now: not reused after all.
            reused_ -= span.length - neededBytes(needs);
            credit(static_cast<std::int64_t>(reused_));
            segment.needs = {span};
        }
        if (!ask({span}, span.length + 4096)) return false;
        if (findRange(span) == nullptr) throw NoPatch{"the server did not send a range asked for"};
    }
    return true;
}

// The cap is checked before the request goes out, so reaching it ends the patch without another
// transfer.
RangeAnswer Patcher::fetch(const std::string& url, const std::vector<ByteRange>& ranges, std::uint64_t limit,
                           const WholeBodyWriter& whole) {
    if (client_.requests() >= requestCap_) throw NoPatch{"the patch needs more requests than it is worth"};
    return client_.fetchRanges(url, ranges, static_cast<std::size_t>(limit), whole);
}

// True adds the answer's pieces to bodies_. False means that the whole file came and is already in
// the spool: the caller must write no more segments and leave the rest to finishWhole.
bool Patcher::ask(const std::vector<ByteRange>& ranges, std::uint64_t limit) {
    RangeAnswer answer = fetch(request_.url, ranges, limit,
                               [this](const char* data, std::size_t size) { return takeWhole(data, size); });
    // Tested before wholeStarted_, which is set for a complete whole body as well as for a broken
    // one.
    if (answer.kind == RangeAnswer::Kind::whole) {
        wholeStatus_ = answer.status;
        return false;
    }
    // A whole body the patch's time cut off gives way to the whole
    // download, which has a time of its own; any other break fails the
    // attempt as a plain download's would.
    if (wholeStarted_ && !client_.outOfTime()) throw WholeBroke{answer.error};
    if (answer.kind == RangeAnswer::Kind::failed) throw NoPatch{answer.error};
    bodies_.push_back(Fetched{std::move(answer.body), std::move(answer.pieces)});
    return true;
}

// Finds a range only inside a single piece; one that spans two adjoining pieces gives null. The
// pointer leads into bodies_, so look the range up again after an ask instead of keeping it.
const char* Patcher::findRange(const ByteRange& range) const {
    for (const Fetched& body : bodies_) {
        for (const RangePiece& piece : body.pieces) {
            // A piece at 1000 of 500 bytes with bodyOffset 80 covers the range at 1200 of 100
            // bytes, whose bytes then start at 80 + 200 = 280 in the body.
            if (piece.first <= range.first && range.first + range.length <= piece.first + piece.length)
                return body.bytes.data() + piece.bodyOffset + (range.first - piece.first);
        }
    }
    return nullptr;
}

// The first piece of a whole body throws away what the patch had written, since the body starts
// again at the file's first byte.
bool Patcher::takeWhole(const char* data, std::size_t size) {
    if (!wholeStarted_) {
        wholeStarted_ = true;
        if (!restartSpool()) return false;
    }
    digest_->update(data, size);
    return std::fwrite(data, 1, size, spool_.get()) == size;
}

// The digest is made anew along with the spool, as the old one has already taken in patched bytes.
// On failure spool_ stays null.
bool Patcher::restartSpool() {
    // Closed before it is made afresh: Windows removes no file held open.
    spool_.reset();
    spool_.reset(createSpoolFile(spoolPath_));
    if (!spool_) return false;
    std::setvbuf(spool_.get(), spoolBuffer_.get(), _IOFBF, CopyBlock);
    digest_ = std::make_unique<BodyDigest>(request_.expected);
    return true;
}

// Appends one segment at the spool's end, so segments must be written in the order of the new
// file. Throws NoPatch when its bytes cannot be had or do not match.
void Patcher::write(const Segment& segment, const ChunkIndex& index) {
    if (segment.fetch) {
        if (segment.hinted) return writeHinted(segment, index);
        const char* fetched = findRange(ByteRange{segment.target, segment.length});
        if (fetched == nullptr) throw NoPatch{"the server did not send a range asked for"};
        const char* at = fetched;
        for (std::size_t c = segment.firstChunk; c < segment.firstChunk + segment.chunkCount; ++c) {
            const ChunkEntry& chunk = index.chunks[c];
            // Every chunk is checked before the put below, so a segment with a bad chunk leaves
            // none of its bytes in the spool.
            if (hashChunk(reinterpret_cast<const std::uint8_t*>(at), chunk.length) != chunk.hash)
                throw NoPatch{"a fetched chunk does not match its hash"};
            at += chunk.length;
        }
        put(fetched, segment.length);
        fetched_ += segment.length;
        return;
    }
    // 0 stands for the file's own old copy, and n for entry n - 1 of request_.others. Own bytes
    // are copied without a hash for each chunk; the digest in finishPatched decides on them.
    if (segment.from != 0) return copyChecked(segment, index);
    if (!platform::seekFile(old_.get(), segment.source)) throw NoPatch{"the old file could not be read"};
    if (!copyBuffer_) copyBuffer_.reset(new char[CopyBlock]);
    std::uint64_t left = segment.length;
    while (left > 0) {
        if (cancelled_.load()) throw NoPatch{"cancelled"};
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, CopyBlock));
        // Shorter than when it was cut: the old file changed meanwhile.
        if (std::fread(copyBuffer_.get(), 1, want, old_.get()) != want)
            throw NoPatch{"the old file changed while it was patched"};
        put(copyBuffer_.get(), want);
        left -= want;
    }
}

// Builds each chunk from the old file's bytes, lays the fetched needs over them and checks the
// result against the chunk's hash before writing it.
void Patcher::writeHinted(const Segment& segment, const ChunkIndex& index) {
    // One chunk at a time: the assembly never holds more than the
    // largest chunk.
    std::uint64_t at = segment.target;
    for (std::size_t c = segment.firstChunk; c < segment.firstChunk + segment.chunkCount; ++c) {
        if (cancelled_.load()) throw NoPatch{"cancelled"};
        const ChunkEntry& chunk = index.chunks[c];
        const std::uint64_t end = at + chunk.length;
        assembly_.resize(chunk.length);
        // The delta is signed: a chunk at 5000 with a delta of -200 is read from 4800 in the old
        // file. The sum must not fall below zero.
        const std::uint64_t oldAt = static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + segment.delta);
        if (!platform::seekFile(old_.get(), oldAt) ||
            std::fread(assembly_.data(), 1, chunk.length, old_.get()) != chunk.length)
            throw NoPatch{"the old file changed while it was patched"};
        std::uint64_t fetchedHere = 0;
        for (const ByteRange& need : segment.needs) {
            // A need may reach across chunks, so only its part in this one is copied. For a chunk
            // from 1000 to 1400 and a need of 300 bytes at 1300, 100 bytes go to offset 300 here;
            // the next chunk takes the rest, from byte 100 of the need.
            const std::uint64_t from = std::max(need.first, at);
            const std::uint64_t to = std::min(need.first + need.length, end);
            if (from >= to) continue;
            const char* fetched = findRange(need);
            if (fetched == nullptr) throw NoPatch{"the server did not send a range asked for"};
            std::memcpy(assembly_.data() + (from - at), fetched + (from - need.first), to - from);
            fetchedHere += to - from;
        }
        if (hashChunk(reinterpret_cast<const std::uint8_t*>(assembly_.data()), chunk.length) != chunk.hash) {
            // A hint that matched bytes which differ: the chunk whole.
            const ByteRange whole{at, chunk.length};
            // The chunk may already lie within a fetched piece. If the server sends the whole file
            // instead, the spool now holds that file, and the throw keeps this chunk from being
            // appended to it.
            if (findRange(whole) == nullptr && !ask({whole}, chunk.length + 4096)) throw WholeInstead{};
            const char* fetched = findRange(whole);
            if (fetched == nullptr) throw NoPatch{"the server did not send a range asked for"};
            std::memcpy(assembly_.data(), fetched, chunk.length);
            if (hashChunk(reinterpret_cast<const std::uint8_t*>(assembly_.data()), chunk.length) != chunk.hash)
                throw NoPatch{"a fetched chunk does not match its hash"};
            // What the hints had counted as reused in it was fetched after all.
            reused_ -= chunk.length - fetchedHere;
            credit(static_cast<std::int64_t>(reused_));
        }
        put(assembly_.data(), chunk.length);
        at = end;
    }
}

// The segment's chunks lie back to back in the other file from source on, and each is checked
// before it is written.
void Patcher::copyChecked(const Segment& segment, const ChunkIndex& index) {
    std::uint64_t at = segment.source;
    for (std::size_t c = segment.firstChunk; c < segment.firstChunk + segment.chunkCount; ++c) {
        if (cancelled_.load()) throw NoPatch{"cancelled"};
        const ChunkEntry& chunk = index.chunks[c];
        // The buffer only grows, so it may be longer than the chunk: read, hash and put all go by
        // chunk.length.
        if (chunkBuffer_.size() < chunk.length) chunkBuffer_.resize(chunk.length);
        // Other threads may move the same file's position between two chunks, so each read gives
        // its own offset. False covers a failed seek and a short read alike.
        const bool read = request_.others->read(segment.from - 1, at, [&](std::FILE* file) {
            return std::fread(chunkBuffer_.data(), 1, chunk.length, file) == chunk.length;
        });
        if (!read || hashChunk(chunkBuffer_.data(), chunk.length) != chunk.hash)
            throw NoPatch{"a chunk of another file's old copy does not match its hash"};
        put(reinterpret_cast<const char*>(chunkBuffer_.data()), chunk.length);
        at += chunk.length;
    }
}

// Digest and spool take the same bytes in the same order. The write is buffered, so a full disk
// may show only at the flush in finishPatched.
void Patcher::put(const char* data, std::uint64_t size) {
    digest_->update(data, static_cast<std::size_t>(size));
    if (std::fwrite(data, 1, static_cast<std::size_t>(size), spool_.get()) != size)
        throw NoPatch{"the spool file could not be written"};
}

TransferOutcome Patcher::outcome(std::int32_t status) const {
    TransferOutcome outcome;
    outcome.statusCode = status;
    outcome.bytesReceived = client_.bytesReceived();
    outcome.requests = client_.requests();
    return outcome;
}

// The spool is handed over only after both the flush and the digest have passed; a failure of
// either throws NoPatch with the spool still held here.
BodyResult Patcher::finishPatched() {
    if (!flushSpool()) throw NoPatch{"the spool file could not be written"};
    if (!digest_->finishAndMatch()) throw NoPatch{"the patched file does not match its digest"};
    BodyResult result(handOverSpool(), digest_->md5());
    TransferOutcome done = outcome(206);
    done.patched = true;
    done.reusedBytes = reused_;
    result.setOutcome(std::move(done));
    return result;
}

BodyResult Patcher::finishWhole() {
    // An empty whole body never calls takeWhole, so the patched bytes are cleared out here
    // instead.
    if (!wholeStarted_ && !restartSpool()) throw NoPatch{"the spool file could not be made"};
    const bool closed = flushSpool();
    const bool matches = digest_->finishAndMatch();
    TransferOutcome whole = outcome(wholeStatus_);
    // A whole body that fails is given back as a failed result with its status and byte counts,
    // not thrown as NoPatch, and its spool is removed first.
    if (!closed || !matches) {
        dropSpool();
        whole.error = closed ? "the body does not match its digest" : "the body could not be written";
        BodyResult failed(BodyFailed);
        failed.setOutcome(std::move(whole));
        return failed;
    }
    BodyResult result(handOverSpool(), digest_->md5());
    result.setOutcome(std::move(whole));
    return result;
}

}  // namespace corvane::patching

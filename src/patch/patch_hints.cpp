// Block hints: of chunks overwritten in place, only the blocks that differ
// from the old bytes at the same place are fetched.

#include "patch/patcher.h"

#include <algorithm>
#include <cstring>

#include "files/content_chunker.h"
#include "files/install_folder.h"
#include "platform/platform.h"

namespace corvane::patching {

// Narrows what the plan fetches: it finds runs of missing chunks that fill a hole of equal size in
// the own old copy, gets the hints of their blocks, and leaves in needs only the parts whose old
// bytes do not match. It must run before attempt() credits reused_, which it raises. Returning
// early leaves the segments to be fetched whole.
void Patcher::useHints(const ChunkIndex& index, std::vector<Segment>& plan) {
    const std::optional<platform::FileStamp> stamp = platform::stampOfOpenFile(old_.get());
    if (!stamp) return;
    const std::uint64_t oldSize = stamp->size;
    const std::uint64_t block = index.hintBlock;
    // Which blocks' hints each hinted segment needs, gathered first so that
    // one request brings many.
    std::vector<std::size_t> hinted;
    std::uint64_t hintedBytes = 0;
    for (std::size_t j = 0; j < plan.size();) {
        if (!plan[j].fetch) {
            ++j;
            continue;
        }
        std::size_t k = j;
        while (k < plan.size() && plan[k].fetch) ++k;
        // Only a neighbour taken from the own old copy tells where the run sat in it; the source
        // of any other is an offset in a different file. The ends of the file serve as neighbours
        // too.
        const bool leftOwn = j == 0 || plan[j - 1].from == 0;
        const bool rightOwn = k == plan.size() || plan[k].from == 0;
        const std::uint64_t newAt = plan[j].target;
        const std::uint64_t newEnd = plan[k - 1].target + plan[k - 1].length;
        const std::uint64_t oldAt = j == 0 ? 0 : plan[j - 1].source + plan[j - 1].length;
        const std::uint64_t oldEnd = k == plan.size() ? oldSize : plan[k].source;
        // The order test guards the unsigned subtraction, since the next reused chunk may lie
        // earlier in the old file. A run that would pass the limit is skipped, yet a later,
        // smaller one may still fit.
        if (leftOwn && rightOwn && oldEnd >= oldAt && oldEnd - oldAt == newEnd - newAt &&
            hintedBytes + (newEnd - newAt) <= HintedBytesLimit) {
            hintedBytes += newEnd - newAt;
            for (std::size_t m = j; m < k; ++m) {
                plan[m].hinted = true;
                // Added to a new offset this gives the old one: if the left neighbour ends at 5000
                // in the new file and 6000 in the old, delta is 1000.
                plan[m].delta = static_cast<std::int64_t>(oldAt) - static_cast<std::int64_t>(newAt);
                hinted.push_back(m);
            }
        }
        j = k;
    }
    if (hinted.empty()) return;
    std::vector<ByteRange> hintRanges;  // in the index file, ascending
    for (std::size_t m : hinted) {
        const std::uint64_t first = hintsAt_ + plan[m].target / block * ChunkHintBytes;
        // The last block is found from the segment's last byte. With blocks of 4096, a segment at
        // 10000 of 5000 bytes needs the hints of blocks 2 and 3.
        const std::uint64_t end = hintsAt_ + ((plan[m].target + plan[m].length - 1) / block + 1) * ChunkHintBytes;
        // Segments come in ascending order, and two neighbours can share a block, so ranges that
        // touch or overlap become one.
        if (!hintRanges.empty() && hintRanges.back().first + hintRanges.back().length >= first) {
            hintRanges.back().length = std::max(hintRanges.back().length, end - hintRanges.back().first);
        } else {
            hintRanges.push_back(ByteRange{first, end - first});
        }
    }
    std::map<std::uint64_t, std::string> hints;  // by offset in the index file
    if (!fetchHints(hintRanges, hints)) {
        // Hints that did arrive are dropped as well, so no segment is left marked as hinted with
        // an empty needs list, which would read as nothing to fetch.
        for (std::size_t m : hinted) plan[m].hinted = false;
        return;
    }
    std::vector<std::uint8_t> buffer(block);
    for (std::size_t m : hinted) {
        Segment& segment = plan[m];
        const std::uint64_t end = segment.target + segment.length;
        for (std::uint64_t k = segment.target / block; k * block < end; ++k) {
            const std::uint64_t blockAt = k * block;
            const std::uint64_t blockLength = std::min<std::uint64_t>(block, index.fileSize - blockAt);
            // The hint covers the whole block, but only the part inside this segment is asked for;
            // a neighbour sharing the block deals with its own part.
            const std::uint64_t from = std::max(blockAt, segment.target);
            const std::uint64_t to = std::min(blockAt + blockLength, end);
            if (sameBlock(hints, hintsAt_ + k * ChunkHintBytes, blockAt, blockLength, segment.delta, oldSize, buffer))
                continue;
            if (!segment.needs.empty() &&
                from - (segment.needs.back().first + segment.needs.back().length) < GapWorthAsking) {
                // Joining also fetches the matching bytes in between. If blocks 0 and 2 of 4096
                // differ and a gap of 4096 is under the limit, the need becomes 0 to 12288.
                segment.needs.back().length = to - segment.needs.back().first;
            } else {
                segment.needs.push_back(ByteRange{from, to - from});
            }
        }
        // planSegments() counted nothing of a fetched segment as reused, so the part outside its
        // needs is added here.
        reused_ += segment.length - neededBytes(segment.needs);
    }
    fitGroupsToOneRequest(plan);
}

std::uint64_t Patcher::neededBytes(const std::vector<ByteRange>& needs) {
    std::uint64_t bytes = 0;
    for (const ByteRange& need : needs) bytes += need.length;
    return bytes;
}

// Walks the same groups that attempt() will fetch and, where one has more than GroupRanges ranges,
// closes its smallest gaps, which costs the fewest extra bytes.
void Patcher::fitGroupsToOneRequest(std::vector<Segment>& plan) {
    struct Gap {
        std::uint64_t bytes;
        std::size_t segment;
        std::size_t after;  // the need the gap follows
    };
    for (std::size_t next = 0, last = 0; next < plan.size(); next = last + 1) {
        const std::vector<std::size_t> group = groupAt(plan, next, last);
        std::size_t ranges = 0;
        std::vector<Gap> gaps;
        for (std::size_t j : group) {
            const std::vector<ByteRange>& needs = plan[j].needs;
            // A segment without hints goes as one range; a hinted one whose blocks all matched
            // adds none.
            ranges += plan[j].hinted ? needs.size() : 1;
            if (!plan[j].hinted) continue;
            for (std::size_t i = 0; i + 1 < needs.size(); ++i)
                gaps.push_back(Gap{needs[i + 1].first - (needs[i].first + needs[i].length), j, i});
        }
        if (ranges <= GroupRanges) continue;
        // Each segment keeps at least one range and a group holds at most
        // GroupRanges segments, so there are enough gaps to close.
        std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.bytes < b.bytes; });
        // Closing a gap removes exactly one range, so the excess is the number of gaps to close.
        gaps.resize(ranges - GroupRanges);
        std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) {
            return a.segment != b.segment ? a.segment < b.segment : a.after > b.after;
        });
        // From each segment's last need backwards, so the indexes stay true.
        for (const Gap& gap : gaps) {
            std::vector<ByteRange>& needs = plan[gap.segment].needs;
            // With both gaps among needs 0, 1 and 2 to close, the later goes first: 1 takes in 2,
            // then 0 takes in 1. The other way round, the second step would look for a need
            // already erased.
            needs[gap.after].length = needs[gap.after + 1].first + needs[gap.after + 1].length - needs[gap.after].first;
            needs.erase(needs.begin() + static_cast<std::ptrdiff_t>(gap.after) + 1);
            // The gap's bytes matched the old copy but are now fetched, so they no longer count as
            // reused.
            reused_ -= gap.bytes;
        }
    }
}

// Fills hints with one entry per range, keyed by the range's start, or returns false, after which
// the caller must not rely on what was filled in.
bool Patcher::fetchHints(const std::vector<ByteRange>& ranges, std::map<std::uint64_t, std::string>& hints) {
    const std::string url = request_.url + ChunkIndexSuffix;
    if (oneRangePerRequest_) return false;
    std::vector<ByteRange> wanted;
    for (const ByteRange& range : ranges) {
        // fetchIndex() keeps whatever came after the index. With hintsAt_ 1000 and 400 bytes kept,
        // a range from 1100 to 1300 is served from memory, while one from 1300 to 1500 is
        // requested in full.
        if (range.first + range.length <= hintsAt_ + knownHints_.size()) {
            hints[range.first] = knownHints_.substr(range.first - hintsAt_, range.length);
        } else {
            wanted.push_back(range);
        }
    }
    for (std::size_t at = 0; at < wanted.size();) {
        const std::size_t count = std::min(GroupRanges, wanted.size() - at);
        const std::vector<ByteRange> batch(wanted.begin() + at, wanted.begin() + at + count);
        std::uint64_t bytes = 0;
        for (const ByteRange& range : batch) bytes += range.length + 200;
        bool sentWhole = false;
        RangeAnswer answer = fetch(url, batch, bytes + 4096, [&](const char*, std::size_t) {
            sentWhole = true;
            return false;  // a server that ignores ranges here: no hints
        });
        if (answer.kind != RangeAnswer::Kind::pieces || sentWhole) return false;
        std::size_t found = 0;
        for (const ByteRange& range : batch) {
            for (const RangePiece& piece : answer.pieces) {
                // A server may merge neighbouring ranges into one larger piece, so the range is
                // cut out of whichever piece contains it.
                if (piece.first <= range.first && range.first + range.length <= piece.first + piece.length) {
                    hints[range.first] =
                        answer.body.substr(piece.bodyOffset + (range.first - piece.first), range.length);
                    ++found;
                    break;
                }
            }
        }
        if (found != batch.size()) {
            // A server that answers several ranges with one: hints would
            // cost a request each, more than they save. The chunks are
            // fetched whole, one range per request.
            if (count > 1) oneRangePerRequest_ = true;
            return false;
        }
        at += count;
    }
    return true;
}

// Whatever prevents the comparison counts as a difference, so the block is fetched. A match means
// only that the hints agree, not that every byte was compared.
bool Patcher::sameBlock(const std::map<std::uint64_t, std::string>& hints, std::uint64_t hintOffset,
                        std::uint64_t blockAt, std::uint64_t blockLength, std::int64_t delta, std::uint64_t oldSize,
                        std::vector<std::uint8_t>& buffer) {
    // Finds the last range starting at or before the hint, since one entry holds the hints of many
    // blocks.
    auto range = hints.upper_bound(hintOffset);
    if (range == hints.begin()) return false;
    --range;
    if (hintOffset + ChunkHintBytes > range->first + range->second.size()) return false;
    const unsigned char* hint =
        reinterpret_cast<const unsigned char*>(range->second.data() + (hintOffset - range->first));
    // Least significant byte first, whatever the machine: bytes 1, 2, 0, 0 give 513.
    const std::uint32_t wanted = static_cast<std::uint32_t>(hint[0]) | static_cast<std::uint32_t>(hint[1]) << 8 |
                                 static_cast<std::uint32_t>(hint[2]) << 16 | static_cast<std::uint32_t>(hint[3]) << 24;
    const std::int64_t oldAt = static_cast<std::int64_t>(blockAt) + delta;
    // Blocks are aligned to the new file, so one that begins before its segment can fall outside
    // the old file once shifted: block 0 with delta -500 would start at -500.
    if (oldAt < 0 || static_cast<std::uint64_t>(oldAt) + blockLength > oldSize) return false;
    if (!platform::seekFile(old_.get(), static_cast<std::uint64_t>(oldAt))) return false;
    if (std::fread(buffer.data(), 1, blockLength, old_.get()) != blockLength) return false;
    return chunkHint(buffer.data(), blockLength) == wanted;
}

}  // namespace corvane::patching

// One patch from its index to its body: what it reads, what it decides to
// fetch, and when it gives way to a whole download.

#include "patch/patcher.h"

#include <algorithm>

#include "platform/platform.h"

namespace corvane::patching {

std::optional<BodyResult> Patcher::run() {
    try {
        return attempt();
    } catch (const WholeBroke& broke) {
        dropSpool();
        BodyResult failed(BodyFailed);
        TransferOutcome whole = outcome(0);
        whole.error = broke.why;
        failed.setOutcome(std::move(whole));
        return failed;
    } catch (const NoPatch& reason) {
        why_ = client_.outOfTime() ? "the patch took longer than a whole download may" : reason.why;
    } catch (const std::exception& error) {
        why_ = error.what();
    }
    dropSpool();
    return std::nullopt;
}

void Patcher::credit(std::int64_t bytes) {
    if (request_.report.counters == nullptr) return;
    request_.report.counters->reusedBytes.fetch_add(bytes - credited_, std::memory_order_relaxed);
    credited_ = bytes;
}

std::chrono::steady_clock::time_point Patcher::deadlineOf(std::int64_t timeoutMs) {
    if (timeoutMs <= 0) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

std::optional<BodyResult> Patcher::attempt() {
    if (!request_.expected.checkable()) throw NoPatch{"no digest to check a patched file against"};
    const bool others = request_.others && request_.others->size() > 0;
    FileHandle old = openOld();
    const ChunkIndex index = fetchIndex(firstIndexAsk(old.get()));
    // An old copy many times the new file's size is not an earlier
    // version of it (a player's `truncate -s 16T` is all zeros): reading
    // it would only hold the download.
    if (old) {
        const std::optional<platform::FileStamp> size = platform::stampOfOpenFile(old.get());
        if (!size || size->size / OtherCopiesReadFactor > std::max<std::uint64_t>(index.fileSize, NothingInCommonAfter))
            old.reset();
    }
    if (!old && !others) throw NoPatch{"no old file to patch"};
    std::vector<OldChunk> table;
    if (old) {
        std::vector<ChunkHash> wanted;
        wanted.reserve(index.chunks.size());
        for (const ChunkEntry& chunk : index.chunks) wanted.push_back(chunk.hash);
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        const std::optional<platform::FileStamp> stamp = platform::stampOfOpenFile(old.get());
        if (!takeVerifiedCut(old.get(), index.params, wanted, table) &&
            !chunkInto(old.get(), stamp ? stamp->size : 0, index.params, wanted, 0, table))
            throw NoPatch{"the old file could not be read"};
        sortTable(table);
    }
    std::vector<Segment> plan = planSegments(index, table);
    if (others && reused_ < index.fileSize) {
        lendFromOthers(index, plan, table);
        plan = planSegments(index, table);
    }
    std::vector<OldChunk>().swap(table);
    if (reused_ == 0)
        throw NoPatch{old ? "nothing in common with the old file" : "nothing in common with the old files"};
    if (reused_ * Worthwhile < index.fileSize) throw NoPatch{"too little in common with the old file"};
    // Hints may fetch less than the chunks counted here, never more: a plan
    // that loses on this count is not the cheapest way.
    if (request_.otherWayBytes != 0 && client_.bytesReceived() + (index.fileSize - reused_) >= request_.otherWayBytes)
        throw NoPatch{"its compressed copy is smaller"};
    old_ = std::move(old);
    const auto groups = static_cast<std::uint32_t>(std::min<std::size_t>(groupCount(plan), 1u << 20));
    requestCap_ = client_.requests() + RequestsPerGroup * (groups + 1);
    if (old_ && index.hintBlock != 0) useHints(index, plan);
    credit(static_cast<std::int64_t>(reused_));
    openSpool();
    try {
        std::size_t next = 0;
        while (next < plan.size()) {
            std::size_t last = 0;
            const std::vector<std::size_t> group = groupAt(plan, next, last);
            if (!group.empty() && !fetchGroup(plan, group)) return finishWhole();
            for (std::size_t k = next; k <= last; ++k) write(plan[k], index);
            bodies_.clear();
            next = last + 1;
        }
    } catch (const WholeInstead&) {
        return finishWhole();
    }
    return finishPatched();
}

}  // namespace corvane::patching

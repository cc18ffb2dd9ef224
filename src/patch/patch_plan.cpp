// Chunks from other files: once the file's own old copy is cut, the chunks it
// lacks are looked for in the other stale files' old copies (OldCopies), each
// cut with this index's parameters and only its matching chunks kept. Reading
// a whole other pack to save a few missing chunks would cost more time than
// fetching them, so the copies read are bounded by a multiple of the bytes
// still missing. Bytes taken from another file are checked chunk by chunk
// against the index before they are written: that file is read through a
// handle opened before the run installed anything, but nothing else vouches
// for it.

#include "patch/patcher.h"

#include <algorithm>
#include <iterator>

#include "files/content_chunker.h"
#include "files/install_folder.h"
#include "files/manifest_path.h"
#include "platform/folder_handle.h"
#include "platform/platform.h"

namespace corvane::patching {

namespace {

bool sameChunk(const OldChunk& chunk, const ChunkHash& hash, std::uint32_t length) {
    return chunk.hash == hash && chunk.length == length;
}

bool chunkBefore(const OldChunk& chunk, const std::pair<ChunkHash, std::uint32_t>& key) {
    return chunk.hash < key.first || (chunk.hash == key.first && chunk.length < key.second);
}

// Thrown by a chunk visitor to stop reading a file with nothing in common.
struct StopReading {};

}  // namespace

std::vector<std::size_t> Patcher::groupAt(const std::vector<Segment>& plan, std::size_t next, std::size_t& last) {
    std::vector<std::size_t> group;
    std::uint64_t groupBytes = 0;
    for (std::size_t j = next; j < plan.size() && group.size() < GroupRanges; ++j) {
        if (!plan[j].fetch) continue;
        if (!group.empty() && groupBytes + plan[j].length > GroupBytes) break;
        group.push_back(j);
        groupBytes += plan[j].length;
    }
    last = group.empty() ? plan.size() - 1 : group.back();
    return group;
}

std::size_t Patcher::groupCount(const std::vector<Segment>& plan) {
    std::size_t groups = 0;
    for (std::size_t next = 0, last = 0; next < plan.size(); next = last + 1) {
        if (!groupAt(plan, next, last).empty()) ++groups;
    }
    return groups;
}

FileHandle Patcher::openOld() {
    std::FILE* file = nullptr;
    platform::FolderHandle folder;
    const std::optional<std::string> name = openFolderOf(toLocalPath(request_.key), folder);
    if (!name || folder.openForReading(*name, &file) != platform::ReadOpen::opened) return nullptr;
    return FileHandle(file);
}

bool Patcher::chunkInto(std::FILE* file, std::uint64_t size, const ChunkParams& params,
                        const std::vector<ChunkHash>& wanted, std::uint32_t from, std::vector<OldChunk>& table) {
    const std::uint64_t lookAhead =
        from == 0 ? std::max<std::uint64_t>(size / 4, NothingInCommonAfter) : ~std::uint64_t{0};
    std::uint64_t matched = 0;
    try {
        return chunkStream(file, params, [&](std::uint64_t offset, std::uint32_t length, const ChunkHash& hash) {
            if (cancelled_.load()) throw NoPatch{"cancelled"};
            if (std::binary_search(wanted.begin(), wanted.end(), hash)) {
                table.push_back(OldChunk{hash, length, from, offset});
                matched += length;
            } else if (matched == 0 && offset + length >= lookAhead) {
                throw StopReading{};
            }
        });
    } catch (const StopReading&) {
        return true;
    }
}

bool Patcher::takeVerifiedCut(std::FILE* old, const ChunkParams& params, const std::vector<ChunkHash>& wanted,
                              std::vector<OldChunk>& table) const {
    const OldCut* cut = request_.oldCut.get();
    if (cut == nullptr || cut->params.minSize != params.minSize || cut->params.averageSize != params.averageSize ||
        cut->params.maxSize != params.maxSize)
        return false;
    // Changed since it was hashed (or another file under the name): its
    // chunks would send the patch to bytes that are not there.
    const std::optional<platform::FileStamp> stamp = platform::stampOfOpenFile(old);
    if (!stamp || *stamp != cut->stamp) return false;
    for (const OldCutChunk& chunk : cut->chunks) {
        if (std::binary_search(wanted.begin(), wanted.end(), chunk.hash))
            table.push_back(OldChunk{chunk.hash, chunk.length, 0, chunk.offset});
    }
    return true;
}

void Patcher::sortTable(std::vector<OldChunk>& table) {
    // The own copy first among equal chunks: its bytes need no second check.
    std::sort(table.begin(), table.end(), [](const OldChunk& a, const OldChunk& b) {
        if (a.hash != b.hash) return a.hash < b.hash;
        if (a.length != b.length) return a.length < b.length;
        return a.from < b.from;
    });
}

void Patcher::lendFromOthers(const ChunkIndex& index, const std::vector<Segment>& plan, std::vector<OldChunk>& table) {
    OldCopies& others = *request_.others;
    std::vector<ChunkHash> wanted;
    std::uint64_t missing = 0;
    for (const Segment& segment : plan) {
        if (!segment.fetch) continue;
        missing += segment.length;
        for (std::size_t c = segment.firstChunk; c < segment.firstChunk + segment.chunkCount; ++c)
            wanted.push_back(index.chunks[c].hash);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::uint64_t budget = missing * OtherCopiesReadFactor;
    for (std::size_t i = 0; i < others.size() && !wanted.empty(); ++i) {
        if (others.key(i) == request_.key || others.bytes(i) > budget) continue;
        budget -= others.bytes(i);
        const std::size_t before = table.size();
        // A copy that cannot be read lends what it gave before the failure:
        // every chunk taken from it is checked on use.
        others.read(i, 0, [&](std::FILE* file) {
            return chunkInto(file, others.bytes(i), index.params, wanted, static_cast<std::uint32_t>(i + 1), table);
        });
        std::vector<ChunkHash> found;
        for (std::size_t k = before; k < table.size(); ++k) found.push_back(table[k].hash);
        std::sort(found.begin(), found.end());
        std::vector<ChunkHash> still;
        std::set_difference(wanted.begin(), wanted.end(), found.begin(), found.end(), std::back_inserter(still));
        wanted.swap(still);
    }
    sortTable(table);
}

std::vector<Segment> Patcher::planSegments(const ChunkIndex& index, const std::vector<OldChunk>& table) {
    std::vector<Segment> plan;
    std::uint64_t target = 0;
    reused_ = 0;
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        const ChunkEntry& chunk = index.chunks[i];
        const auto found =
            std::lower_bound(table.begin(), table.end(), std::make_pair(chunk.hash, chunk.length), chunkBefore);
        const bool have = found != table.end() && sameChunk(*found, chunk.hash, chunk.length);
        Segment* last = plan.empty() ? nullptr : &plan.back();
        if (have) {
            reused_ += chunk.length;
            if (last != nullptr && !last->fetch && last->from == found->from &&
                last->source + last->length == found->offset) {
                last->length += chunk.length;
                ++last->chunkCount;
            } else {
                plan.push_back(Segment{false, target, found->offset, chunk.length, i, 1, found->from, false, 0, {}});
            }
        } else if (last != nullptr && last->fetch && last->length + chunk.length <= GroupBytes) {
            last->length += chunk.length;
            ++last->chunkCount;
        } else {
            plan.push_back(Segment{true, target, 0, chunk.length, i, 1, 0, false, 0, {}});
        }
        target += chunk.length;
    }
    return plan;
}

}  // namespace corvane::patching

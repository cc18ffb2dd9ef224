// The chunk index fetched by range and checked against the manifest's digest
// of it; the hints after it stay on the server until they are asked for.

#include "patch/patcher.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/sha.h>

#include <algorithm>

#include "files/install_folder.h"
#include "files/listed_digest.h"
#include "platform/platform.h"

namespace corvane::patching {

namespace {

std::string sha256Hex(const std::string& bytes) {
    CryptoPP::SHA256 hash;
    hash.Update(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    hash.Final(digest);
    return hexOfDigest(digest, sizeof digest);
}

}  // namespace

std::uint64_t Patcher::firstIndexAsk(std::FILE* old) const {
    std::uint64_t chunks = 0;
    if (request_.oldCut) {
        // A sixteenth more: a file that grew a little, or cut a little finer.
        chunks = request_.oldCut->chunks.size() + request_.oldCut->chunks.size() / 16;
    } else if (old != nullptr) {
        const std::optional<platform::FileStamp> stamp = platform::stampOfOpenFile(old);
        if (stamp) chunks = stamp->size / defaultChunkParams().averageSize;
    }
    const std::uint64_t estimate =
        ChunkIndexHintedHeaderBytes + std::min<std::uint64_t>(chunks, IndexFirstAskMost) * ChunkIndexEntryBytes;
    return std::min(std::max(estimate, IndexFirstAsk), IndexFirstAskMost);
}

ChunkIndex Patcher::fetchIndex(std::uint64_t firstAsk) {
    const std::string url = request_.url + ChunkIndexSuffix;
    std::string bytes;
    bool whole = false;
    if (!fetchIndexBytes(url, 0, firstAsk, bytes, whole)) {
        // A server that refuses a range running past the end of a short
        // file (which HTTP says to cut there): the index whole.
        if (lastStatus_ != 416) throw NoPatch{"the chunk index could not be fetched"};
        std::optional<std::string> all = client_.fetchSmall(url, ChunkIndexByteLimit);
        if (!all) throw NoPatch{"the chunk index could not be fetched"};
        bytes = std::move(*all);
        whole = true;
    }
    const std::optional<std::size_t> length = chunkIndexLength(bytes);
    if (!length) throw NoPatch{"the chunk index does not parse"};
    if (bytes.size() < *length && !whole) {
        std::string rest;
        if (!fetchIndexBytes(url, bytes.size(), *length - bytes.size(), rest, whole))
            throw NoPatch{"the chunk index could not be fetched"};
        if (whole) bytes.clear();
        bytes += rest;
    }
    if (bytes.size() < *length) throw NoPatch{"the chunk index does not parse"};
    const std::string vouched = bytes.substr(0, *length);
    if (sha256Hex(vouched) != request_.indexDigest) throw NoPatch{"the chunk index does not match its digest"};
    std::optional<ChunkIndex> index = parseChunkIndex(vouched);
    if (!index) throw NoPatch{"the chunk index does not parse"};
    hintsAt_ = *length;
    knownHints_ = bytes.substr(*length);
    return std::move(*index);
}

bool Patcher::fetchIndexBytes(const std::string& url, std::uint64_t first, std::uint64_t length, std::string& out,
                              bool& whole) {
    std::string wholeBody;
    RangeAnswer answer = fetch(url, {ByteRange{first, length}}, length + 4096, [&](const char* data, std::size_t size) {
        if (wholeBody.size() + size > ChunkIndexByteLimit) return false;
        wholeBody.append(data, size);
        return true;
    });
    lastStatus_ = answer.status;
    if (answer.kind == RangeAnswer::Kind::whole) {
        out = std::move(wholeBody);
        whole = true;
        return true;
    }
    if (answer.kind != RangeAnswer::Kind::pieces) return false;
    for (const RangePiece& piece : answer.pieces) {
        if (piece.first != first) continue;
        out = answer.body.substr(piece.bodyOffset, piece.length);
        return true;
    }
    return false;
}

}  // namespace corvane::patching

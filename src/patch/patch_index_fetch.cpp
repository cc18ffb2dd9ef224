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

std::uint64_t indexAskFor(std::uint64_t oldChunks) {
    const std::uint64_t estimate =
        ChunkIndexHintedHeaderBytes + std::min<std::uint64_t>(oldChunks, IndexFirstAskMost) * ChunkIndexEntryBytes;
    return std::min(std::max(estimate, IndexFirstAsk), IndexFirstAskMost);
}

IndexBytes askIndexBytes(RangeClient& client, const std::string& url, std::uint64_t first, std::uint64_t length) {
    IndexBytes got;
    std::string wholeBody;
    RangeAnswer answer = client.fetchRanges(url, {ByteRange{first, length}}, static_cast<std::size_t>(length + 4096),
                                            [&](const char* data, std::size_t size) {
                                                if (wholeBody.size() + size > ChunkIndexByteLimit) return false;
                                                wholeBody.append(data, size);
                                                return true;
                                            });
    got.status = answer.status;
    if (answer.kind == RangeAnswer::Kind::whole) {
        got.bytes = std::move(wholeBody);
        got.whole = true;
        got.answered = true;
        return got;
    }
    if (answer.kind != RangeAnswer::Kind::pieces) return got;
    for (const RangePiece& piece : answer.pieces) {
        if (piece.first != first) continue;
        got.bytes = answer.body.substr(piece.bodyOffset, piece.length);
        got.answered = true;
        return got;
    }
    return got;
}

std::uint64_t Patcher::firstIndexAsk(std::FILE* old) const {
    std::uint64_t chunks = 0;
    if (request_.oldCut) {
        // A sixteenth more: a file that grew a little, or cut a little finer.
        chunks = request_.oldCut->chunks.size() + request_.oldCut->chunks.size() / 16;
    } else if (old != nullptr) {
        const std::optional<platform::FileStamp> stamp = platform::stampOfOpenFile(old);
        if (stamp) chunks = stamp->size / defaultChunkParams().averageSize;
    }
    return indexAskFor(chunks);
}

bool Patcher::takeWarmIndex(const std::string& url, IndexBytes& early) {
    if (!warm_ || warm_->url != url) return false;
    {
        std::unique_lock<std::mutex> guard(warm_->lock);
        // Most often long done: it runs on this thread, before this patch.
        while (!warm_->done) {
            if (cancelled_.load()) return false;
            warm_->finished.wait_for(guard, std::chrono::milliseconds(20));
        }
        client_.countEarlier(warm_->requests, warm_->bytesReceived);
        if (request_.report.counters != nullptr) {
            const auto bytes = static_cast<std::int64_t>(warm_->bytesReceived);
            request_.report.counters->arrivedBytes.fetch_add(bytes, std::memory_order_relaxed);
            // An answer not used is thrown away, as a failed attempt's body.
            if (!warm_->answered) request_.report.counters->discardedBytes.fetch_add(bytes, std::memory_order_relaxed);
        }
        early.answered = warm_->answered;
        early.whole = warm_->whole;
        early.status = warm_->status;
        early.bytes = std::move(warm_->bytes);
    }
    warm_.reset();
    return true;
}

ChunkIndex Patcher::fetchIndex(std::uint64_t firstAsk) {
    const std::string url = request_.url + ChunkIndexSuffix;
    std::string bytes;
    bool whole = false;
    // A warm-up that failed, but for a server refusing the range, is as if
    // it had not been: the request is made again.
    IndexBytes early;
    bool answered = false;
    if (takeWarmIndex(url, early) && (early.answered || early.status == 416)) {
        answered = early.answered;
        bytes = std::move(early.bytes);
        whole = early.whole;
        lastStatus_ = early.status;
    } else {
        answered = fetchIndexBytes(url, 0, firstAsk, bytes, whole);
    }
    if (!answered) {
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
    if (client_.requests() >= requestCap_) throw NoPatch{"the patch needs more requests than it is worth"};
    IndexBytes got = askIndexBytes(client_, url, first, length);
    lastStatus_ = got.status;
    if (!got.answered) return false;
    out = std::move(got.bytes);
    whole = got.whole;
    return true;
}

}  // namespace corvane::patching

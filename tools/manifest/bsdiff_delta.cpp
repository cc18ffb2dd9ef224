/*-
 * The scan below follows bsdiff 4.3 (bsdiff.c), with this notice:
 *
 * Copyright 2003-2005 Colin Percival
 * All rights reserved
 *
 * Redistribution and use in source and binary forms, with or without
 * modification, are permitted providing that the following conditions
 * are met:
 * 1. Redistributions of source code must retain the above copyright
 *    notice, this list of conditions and the following disclaimer.
 * 2. Redistributions in binary form must reproduce the above copyright
 *    notice, this list of conditions and the following disclaimer in the
 *    documentation and/or other materials provided with the distribution.
 *
 * THIS SOFTWARE IS PROVIDED BY THE AUTHOR ``AS IS'' AND ANY EXPRESS OR
 * IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE IMPLIED
 * WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE
 * ARE DISCLAIMED.  IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR ANY
 * DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL
 * DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS
 * OR SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION)
 * HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN CONTRACT,
 * STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING
 * IN ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE
 * POSSIBILITY OF SUCH DAMAGE.
 */
// Differences from bsdiff 4.3: libdivsufsort's suffix array instead of its
// own qsufsort, records that seek before they add (so a record that makes
// nothing folds into the next one and the updater can refuse any such
// record), and zstd instead of bzip2 for the blocks.
#include "bsdiff_delta.h"

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "patch/bsdiff_delta.h"

namespace corvane::tools {
namespace {

using Index = std::int64_t;

Index matchLength(const unsigned char* old, Index oldSize, const unsigned char* fresh, Index freshSize) {
    Index i = 0;
    while (i < oldSize && i < freshSize && old[i] == fresh[i]) ++i;
    return i;
}

// memcmp of the two prefixes of `size` bytes, asked block by block: the
// answer is almost always in the first block, and a sanitizer's check of a
// memcmp covers the whole length it is given, which made each step of the
// search cost the file's length there.
int comparePrefix(const unsigned char* a, const unsigned char* b, std::size_t size) {
    constexpr std::size_t Block = 64;
    for (std::size_t at = 0; at < size; at += Block) {
        const int order = std::memcmp(a + at, b + at, std::min(Block, size - at));
        if (order != 0) return order;
    }
    return 0;
}

// The longest match of fresh among the old file's suffixes sorted[first..last]:
// its length, and where it starts in *at.
Index search(const std::vector<saidx_t>& sorted, const unsigned char* old, Index oldSize, const unsigned char* fresh,
             Index freshSize, Index first, Index last, Index* at) {
    while (last - first >= 2) {
        const Index middle = first + (last - first) / 2;
        const Index from = sorted[static_cast<std::size_t>(middle)];
        if (comparePrefix(old + from, fresh, static_cast<std::size_t>(std::min(oldSize - from, freshSize))) < 0) {
            first = middle;
        } else {
            last = middle;
        }
    }
    const Index a = sorted[static_cast<std::size_t>(first)];
    const Index b = sorted[static_cast<std::size_t>(last)];
    const Index x = matchLength(old + a, oldSize - a, fresh, freshSize);
    const Index y = matchLength(old + b, oldSize - b, fresh, freshSize);
    *at = x > y ? a : b;
    return std::max(x, y);
}

struct Record {
    Index seek;  // from where the previous record's added run ended
    Index added;
    Index copied;
};

void putNumber(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void putVarint(std::string& out, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    out.push_back(static_cast<char>(value));
}

int windowLogFor(std::size_t bytes) {
    int log = 10;
    while (log < BsdiffWindowLog && (std::size_t{1} << log) < bytes) ++log;
    return log;
}

struct CompressorFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

std::string compressBlock(const std::string& block, int level) {
    std::unique_ptr<ZSTD_CCtx, CompressorFree> context(ZSTD_createCCtx());
    if (!context) throw std::runtime_error("no memory for the compressor");
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0);  // the manifest's digests check
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, windowLogFor(block.size()));
    std::string out(ZSTD_compressBound(block.size()), '\0');
    const std::size_t size = ZSTD_compress2(context.get(), out.data(), out.size(), block.data(), block.size());
    if (ZSTD_isError(size)) throw std::runtime_error(std::string("delta: ") + ZSTD_getErrorName(size));
    out.resize(size);
    return out;
}

}  // namespace

std::string bsdiffDeltaOf(const std::string& base, const std::string& target, int level) {
    if (base.empty() || base.size() > static_cast<std::size_t>(std::numeric_limits<saidx_t>::max()))
        throw std::runtime_error("delta: the old file is empty or too large");
    const auto* old = reinterpret_cast<const unsigned char*>(base.data());
    const auto* fresh = reinterpret_cast<const unsigned char*>(target.data());
    const Index oldSize = static_cast<Index>(base.size());
    const Index freshSize = static_cast<Index>(target.size());
    std::vector<saidx_t> sorted(base.size());
    if (divsufsort(old, sorted.data(), static_cast<saidx_t>(oldSize)) != 0)
        throw std::runtime_error("delta: no memory for the old file's suffix array");

    std::vector<Record> records;
    std::string difference;
    std::string extra;
    Index seekBefore = 0;  // bsdiff's seek after the previous record, carried to the next
    Index scan = 0, length = 0, pos = 0;
    Index lastScan = 0, lastPos = 0, lastOffset = 0;
    while (scan < freshSize) {
        Index oldScore = 0;
        Index scored = scan += length;
        for (; scan < freshSize; ++scan) {
            length = search(sorted, old, oldSize, fresh + scan, freshSize - scan, 0, oldSize - 1, &pos);
            for (; scored < scan + length; ++scored)
                if (scored + lastOffset < oldSize && old[scored + lastOffset] == fresh[scored]) ++oldScore;
            if ((length == oldScore && length != 0) || length > oldScore + 8) break;
            if (scan + lastOffset < oldSize && old[scan + lastOffset] == fresh[scan]) --oldScore;
        }
        if (length == oldScore && scan != freshSize) continue;

        Index forward = 0;
        for (Index i = 0, s = 0, best = 0; lastScan + i < scan && lastPos + i < oldSize;) {
            if (old[lastPos + i] == fresh[lastScan + i]) ++s;
            ++i;
            if (s * 2 - i > best * 2 - forward) {
                best = s;
                forward = i;
            }
        }
        Index backward = 0;
        if (scan < freshSize) {
            for (Index i = 1, s = 0, best = 0; scan >= lastScan + i && pos >= i; ++i) {
                if (old[pos - i] == fresh[scan - i]) ++s;
                if (s * 2 - i > best * 2 - backward) {
                    best = s;
                    backward = i;
                }
            }
        }
        if (lastScan + forward > scan - backward) {
            const Index overlap = (lastScan + forward) - (scan - backward);
            Index s = 0, best = 0, split = 0;
            for (Index i = 0; i < overlap; ++i) {
                if (fresh[lastScan + forward - overlap + i] == old[lastPos + forward - overlap + i]) ++s;
                if (fresh[scan - backward + i] == old[pos - backward + i]) --s;
                if (s > best) {
                    best = s;
                    split = i + 1;
                }
            }
            forward += split - overlap;
            backward -= split;
        }
        for (Index i = 0; i < forward; ++i)
            difference.push_back(static_cast<char>(fresh[lastScan + i] - old[lastPos + i]));
        const Index copied = (scan - backward) - (lastScan + forward);
        extra.append(target, static_cast<std::size_t>(lastScan + forward), static_cast<std::size_t>(copied));
        if (forward == 0 && copied == 0) {
            seekBefore += (pos - backward) - (lastPos + forward);
        } else {
            records.push_back(Record{seekBefore, forward, copied});
            seekBefore = (pos - backward) - (lastPos + forward);
        }
        lastScan = scan - backward;
        lastPos = pos - backward;
        lastOffset = pos - scan;
    }

    std::string control;
    control.reserve(records.size() * BsdiffRecordBytes);
    for (const Record& record : records) {
        const std::uint64_t magnitude = static_cast<std::uint64_t>(record.seek < 0 ? -record.seek : record.seek);
        putNumber(control, magnitude | (record.seek < 0 ? std::uint64_t{1} << 63 : 0));
        putNumber(control, static_cast<std::uint64_t>(record.added));
        putNumber(control, static_cast<std::uint64_t>(record.copied));
    }
    // The differences as runs of zeros and changed bytes (the layout in
    // patch/bsdiff_delta.h).
    std::string runs;
    std::string changed;
    for (std::size_t at = 0; at < difference.size();) {
        std::size_t zeros = at;
        while (zeros < difference.size() && difference[zeros] == 0) ++zeros;
        std::size_t end = zeros;
        while (end < difference.size() && difference[end] != 0) ++end;
        putVarint(runs, zeros - at);
        putVarint(runs, end - zeros);
        changed.append(difference, zeros, end - zeros);
        at = end;
    }
    const std::string blocks[4] = {compressBlock(control, level), compressBlock(runs, level),
                                   compressBlock(changed, level), compressBlock(extra, level)};
    std::string delta(BsdiffMagic, BsdiffMagicBytes);
    putNumber(delta, static_cast<std::uint64_t>(freshSize));
    for (const std::string& block : blocks) putNumber(delta, block.size());
    for (const std::string& block : blocks) delta += block;
    return delta;
}

}  // namespace corvane::tools

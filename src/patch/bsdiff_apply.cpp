/*
 * Rebuilds a new file from an old one and a delta packed as four separately compressed blocks.
 * applyBsdiff checks the head and block sizes, then opens a BlockCursor on each block's range.
 * Each control record moves the position in the old file, adds the differences a DifferenceReader
 * yields to the old bytes there, then copies new bytes from the extra block. The cursors unpack on
 * demand and only move forward, so records must be consumed in order. Once the new size is
 * reached, every block must also prove fully used.
 */
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "patch/bsdiff_delta.h"

namespace corvane {
namespace {

// Longest piece handled in one step, so memory stays the same however long a record's runs are.
constexpr std::size_t RunBytes = 64u << 10;

// Goes from the highest byte down, so the result does not depend on the machine's byte order: 05
// 01 followed by six zeros gives 0x0105, or 261.
std::uint64_t numberAt(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

struct ContextFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// One block's frame, read from its range of the delta and unpacked on
// demand.
class BlockCursor {
public:
    BlockCursor(const ReadAt& delta, std::uint64_t begin, std::uint64_t size, const char* name)
        : delta_(delta), next_(begin), end_(begin + size), name_(name), context_(ZSTD_createDCtx()) {
        // A frame asking for a window above 2^24 bytes (16 MiB) then fails in fill instead of
        // making the decoder allocate it.
        if (context_) ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, BsdiffWindowLog);
    }

    bool ready() const { return context_ != nullptr; }

    // Exactly `size` more bytes of the block.
    bool read(char* data, std::size_t size, std::string& why) {
        while (size > 0) {
            if (outAt_ == outEnd_ && !fill(why)) return false;
            // fill also succeeds with nothing unpacked, when the frame has ended or its input ran
            // out; without this check the loop would never move on.
            if (outAt_ == outEnd_) {
                why = std::string("the delta's ") + name_ + " block is cut short";
                return false;
            }
            const std::size_t count = std::min(size, outEnd_ - outAt_);
            std::memcpy(data, out_.data() + outAt_, count);
            outAt_ += count;
            data += count;
            size -= count;
        }
        return true;
    }

    // True once every byte of the block was used and its frame ended there.
    bool finish(std::string& why) {
        // Even with all output used, one more fill is needed: it takes in whatever closes the
        // frame, sets ended_, and notices bytes left over in the range. A block of no content must
        // therefore still hold a complete empty frame; zero bytes count as cut short.
        if (outAt_ == outEnd_ && !fill(why)) return false;
        if (outAt_ != outEnd_) {
            why = std::string("the delta's ") + name_ + " block holds more than its records use";
            return false;
        }
        if (!ended_) {
            why = std::string("the delta's ") + name_ + " block is cut short";
            return false;
        }
        return true;
    }

private:
    // Unpacks the next bytes into out_; with none left, leaves it empty.
    bool fill(std::string& why) {
        outAt_ = outEnd_ = 0;
        if (out_.empty()) out_.resize(ZSTD_DStreamOutSize());
        for (;;) {
            // Input is refilled only when used up, since in_ points into buffer_. It comes before
            // the ended_ test so that bytes of the range not yet read are also seen as trailing
            // ones.
            if (in_.pos == in_.size && next_ < end_) {
                if (buffer_.empty()) buffer_.resize(ZSTD_DStreamInSize());
                const std::size_t count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - next_));
                if (!delta_(next_, buffer_.data(), count)) {
                    why = "the fetched copy could not be read back";
                    return false;
                }
                next_ += count;
                in_ = ZSTD_inBuffer{buffer_.data(), count, 0};
            }
            // Returning here keeps the decoder from being called again after its frame, where it
            // would take further input as the start of a new one.
            if (ended_) {
                if (in_.pos < in_.size) {
                    why = std::string("bytes after the end of the delta's ") + name_ + " block";
                    return false;
                }
                return true;
            }
            const std::size_t before = in_.pos;
            ZSTD_outBuffer output{out_.data(), out_.size(), 0};
            const std::size_t left = ZSTD_decompressStream(context_.get(), &output, &in_);
            if (ZSTD_isError(left)) {
                why = std::string("the delta does not unpack: ") + ZSTD_getErrorName(left);
                return false;
            }
            // Zero means the frame is decoded and fully flushed. That can come with no output, and
            // the next turn then returns through the ended_ branch.
            if (left == 0) ended_ = true;
            outEnd_ = output.pos;
            if (outEnd_ != 0) return true;
            // Neither input taken nor output given, with no more input:
            // the frame is cut short (finish and read say so).
            if (!ended_ && in_.pos == before && in_.pos == in_.size && next_ == end_) return true;
        }
    }

    // Held by reference: the reader given to the constructor must outlive the cursor.
    const ReadAt& delta_;
    std::uint64_t next_;
    const std::uint64_t end_;
    const char* name_;
    std::unique_ptr<ZSTD_DCtx, ContextFree> context_;
    std::vector<char> buffer_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    std::vector<char> out_;
    // The unpacked bytes not yet handed out are out_[outAt_, outEnd_).
    std::size_t outAt_ = 0;
    std::size_t outEnd_ = 0;
    bool ended_ = false;
};

// The byte differences of the added runs, rebuilt from the runs block (pairs
// of varints: a run of zero differences, then a run of changed ones) and the
// changed bytes block.
class DifferenceReader {
public:
    DifferenceReader(BlockCursor& runs, BlockCursor& changed) : runs_(runs), changed_(changed) {}

    bool read(char* data, std::size_t size, std::string& why) {
        while (size > 0) {
            // A pair may outlast a call, so its remainder stays in the members: after a pair of
            // 100000 zeros and 5 changed bytes, a read of 65536 leaves 34464 zeros for the next
            // one, even if that serves another record.
            if (zeros_ == 0 && changedLeft_ == 0 && !nextPair(why)) return false;
            if (zeros_ > 0) {
                const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size, zeros_));
                std::memset(data, 0, count);
                zeros_ -= count;
                data += count;
                size -= count;
                continue;
            }
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size, changedLeft_));
            if (!changed_.read(data, count, why)) return false;
            changedLeft_ -= count;
            data += count;
            size -= count;
        }
        return true;
    }

    bool finish(std::string& why) {
        if (zeros_ != 0 || changedLeft_ != 0) {
            why = "the delta's runs block holds more than its records use";
            return false;
        }
        return runs_.finish(why) && changed_.finish(why);
    }

private:
    bool nextPair(std::string& why) {
        if (!varint(zeros_, why) || !varint(changedLeft_, why)) return false;
        // An empty pair would let read loop without filling anything, for as long as the block
        // supplied more of them.
        if (zeros_ == 0 && changedLeft_ == 0) {
            why = "the delta holds a run that makes nothing";
            return false;
        }
        return true;
    }

    // At most nine bytes: a number below 2^63, more than any file's length.
    bool varint(std::uint64_t& value, std::string& why) {
        value = 0;
        // Seven bits a byte, lowest first: AC 02 gives 44 + (2 << 7) = 300. Shifts end at 56, so a
        // ninth byte that still asks for another is refused.
        for (int shift = 0; shift <= 56; shift += 7) {
            char byte = 0;
            if (!runs_.read(&byte, 1, why)) return false;
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(byte) & 0x7f) << shift;
            if ((static_cast<unsigned char>(byte) & 0x80) == 0) return true;
        }
        why = "the delta's runs block holds a number too large";
        return false;
    }

    BlockCursor& runs_;
    BlockCursor& changed_;
    std::uint64_t zeros_ = 0;
    std::uint64_t changedLeft_ = 0;
};

}  // namespace

bool isBsdiffDelta(const char* first, std::size_t size) {
    return size >= BsdiffMagicBytes && std::memcmp(first, BsdiffMagic, BsdiffMagicBytes) == 0;
}

bool applyBsdiff(const BsdiffSources& sources, std::uint64_t newSize, const UnpackedWriter& write,
                 const std::atomic<bool>& cancelled, std::string& why) {
    unsigned char head[BsdiffHeadBytes];
    // The size test comes first and also guarantees that deltaSize - at below starts without
    // wrapping.
    if (sources.deltaSize < BsdiffHeadBytes || !sources.delta(0, reinterpret_cast<char*>(head), sizeof head) ||
        !isBsdiffDelta(reinterpret_cast<const char*>(head), sizeof head)) {
        why = "the delta's head is not one";
        return false;
    }
    const std::uint64_t listed = numberAt(head + 8);
    std::uint64_t blocks[4];
    for (int i = 0; i < 4; ++i) blocks[i] = numberAt(head + 16 + 8 * i);
    std::uint64_t at = BsdiffHeadBytes;
    for (const std::uint64_t block : blocks) {
        // Compared with what remains rather than by adding, since a huge size could overflow the
        // sum. With a delta of 148 bytes and blocks of 40, 20, 30 and 10, the remainders are 100,
        // 60, 40 and 10, and at ends on 148.
        if (block > sources.deltaSize - at) {
            why = "the delta's blocks do not fill it";
            return false;
        }
        at += block;
    }
    if (listed != newSize) {
        why = "the delta makes a file of another size than the listed one";
        return false;
    }
    if (at != sources.deltaSize) {
        why = "the delta's blocks do not fill it";
        return false;
    }
    BlockCursor control(sources.delta, BsdiffHeadBytes, blocks[0], "control");
    BlockCursor runs(sources.delta, BsdiffHeadBytes + blocks[0], blocks[1], "runs");
    BlockCursor changed(sources.delta, BsdiffHeadBytes + blocks[0] + blocks[1], blocks[2], "changed bytes");
    // at equals deltaSize here, so stepping back by the last block's size gives its start.
    BlockCursor extra(sources.delta, at - blocks[3], blocks[3], "extra");
    if (!control.ready() || !runs.ready() || !changed.ready() || !extra.ready()) {
        why = "no memory to unpack";
        return false;
    }
    DifferenceReader difference(runs, changed);
    std::vector<char> run(RunBytes);
    std::vector<char> old(RunBytes);
    std::uint64_t made = 0;
    std::uint64_t oldAt = 0;
    // For an empty new file no record is read, yet the finish calls still check all four blocks.
    while (made < newSize) {
        if (cancelled.load()) {
            why = "cancelled";
            return false;
        }
        unsigned char record[BsdiffRecordBytes];
        if (!control.read(reinterpret_cast<char*>(record), sizeof record, why)) return false;
        const std::uint64_t seek = numberAt(record);
        const std::uint64_t added = numberAt(record + 8);
        const std::uint64_t copied = numberAt(record + 16);
        // Sign and magnitude, not two's complement: 0x8000000000000010 means 16 bytes back.
        const std::uint64_t distance = seek & ~(std::uint64_t{1} << 63);
        const bool back = (seek >> 63) != 0;
        // oldAt never exceeds oldSize, so neither subtraction wraps. At 300 in an old file of 1000
        // bytes, a seek may go back at most 300 or forward at most 700.
        if (back ? distance > oldAt : distance > sources.oldSize - oldAt) {
            why = "the delta seeks outside the old file";
            return false;
        }
        oldAt = back ? oldAt - distance : oldAt + distance;
        if (added > sources.oldSize - oldAt) {
            why = "the delta reads past the end of the old file";
            return false;
        }
        // The second test relies on the first having passed, or its subtraction would wrap. With
        // newSize 100, made 60 and added 30, copied may be at most 10.
        if (added > newSize - made || copied > newSize - made - added) {
            why = "the delta writes past the listed size";
            return false;
        }
        // With this refused, each record advances made, so the loop must end.
        if (added == 0 && copied == 0) {
            why = "the delta holds a record that makes nothing";
            return false;
        }
        for (std::uint64_t left = added; left > 0;) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, RunBytes));
            if (!difference.read(run.data(), count, why)) return false;
            if (!sources.old(oldAt, old.data(), count)) {
                why = "the old file could not be read";
                return false;
            }
            // The sum wraps modulo 256, as differences need: old byte FF plus difference 02 gives
            // 01.
            for (std::size_t i = 0; i < count; ++i)
                run[i] = static_cast<char>(static_cast<unsigned char>(run[i]) + static_cast<unsigned char>(old[i]));
            if (!write(run.data(), count)) {
                why = "the spool file could not be written";
                return false;
            }
            // Only added bytes move the old position; the next record's seek starts from here,
            // whatever the extra run's length.
            oldAt += count;
            left -= count;
        }
        for (std::uint64_t left = copied; left > 0;) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, RunBytes));
            if (!extra.read(run.data(), count, why)) return false;
            if (!write(run.data(), count)) {
                why = "the spool file could not be written";
                return false;
            }
            left -= count;
        }
        made += added + copied;
    }
    // By now the whole file has gone to write, so a false result still means the output must not
    // be used.
    return control.finish(why) && difference.finish(why) && extra.finish(why);
}

}  // namespace corvane

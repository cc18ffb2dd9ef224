// Unpacking a zstd frame (a compressed copy, or a delta whose dictionary is
// the old file) into the bytes of the new file, bounded: more output than the
// listed size is refused as it comes, and the decoder never takes a window
// larger than the way it serves allows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvane {

// Gives up to `size` more packed bytes into `data`; 0 at the end. Returns
// SIZE_MAX when the read failed.
using PackedReader = std::function<std::size_t(char* data, std::size_t size)>;
// Takes the next unpacked bytes; false stops the unpacking.
using UnpackedWriter = std::function<bool(const char* data, std::size_t size)>;

struct UnpackLimits {
    std::uint64_t outputBytes = 0;  // exactly this many must come out
    int windowLog = 27;             // the largest window the frame may ask for
    // Above zero: the most the decoder may hold of the frame's history. A
    // frame that names its size holds at most that (and it must be
    // outputBytes); one that does not must ask for no larger window.
    std::uint64_t historyBytes = 0;
};

// One frame unpacked as its bytes come, in pieces of any size: what arrives
// is decoded at once, so a frame that is corrupt, or that unpacks to more
// than the listed size, is refused at the piece that shows it. Not
// thread-safe; one frame per object.
class ZstdUnpacker {
public:
    // With base (a delta), the frame refers to it as its prefix; base must
    // outlive the object.
    ZstdUnpacker(const std::string* base, const UnpackLimits& limits, UnpackedWriter write);
    ~ZstdUnpacker();
    ZstdUnpacker(const ZstdUnpacker&) = delete;
    ZstdUnpacker& operator=(const ZstdUnpacker&) = delete;

    // The next packed bytes; false once the frame is refused (why() says why,
    // in the run log's words), and from then on.
    bool take(const char* data, std::size_t size);
    // No more bytes come: true when the frame ended and exactly
    // limits.outputBytes came out. Never throws (apart from allocation).
    bool finish();
    const std::string& why() const { return why_; }
    std::uint64_t written() const { return written_; }

private:
    struct Decoder;
    bool refuse(std::string why);
    bool headerFits(const char* data, std::size_t size);
    bool step(const char* data, std::size_t size, std::size_t& used, std::size_t& left);

    std::unique_ptr<Decoder> decoder_;
    UnpackLimits limits_;
    UnpackedWriter write_;
    std::string head_;  // the frame's first bytes until its header is whole
    bool headerChecked_ = false;
    bool frameEnded_ = false;
    bool refused_ = false;
    std::uint64_t written_ = 0;
    std::string why_;
};

// Unpacks one frame from `read` into `write`; with base (a delta), the frame
// refers to it as its prefix. Exactly limits.outputBytes must come out, and
// nothing may follow the frame. On failure `why` says what went wrong in the
// run log's words. Never throws (apart from allocation).
bool unpackZstd(const PackedReader& read, const std::string* base, const UnpackLimits& limits,
                const UnpackedWriter& write, const std::atomic<bool>& cancelled, std::string& why);

// The SHA-256 (lower-case hex) of everything `read` gives; empty when a read
// failed. Never throws (apart from allocation).
std::string sha256Of(const PackedReader& read);

// The largest window a delta's frame may ask for: the old and the new file at
// DeltaFileLimit each.
inline constexpr int DeltaWindowLog = 29;
// And a compressed copy's: the tool's long-distance window.
inline constexpr int CompressedWindowLog = 27;

}  // namespace corvane

#include "patch/zstd_unpack.h"

// The frame header's window and size are read before the decoder sizes its
// buffers: that part of the API is marked experimental, but has kept its
// shape since zstd 1.3, and every build links the one library it was
// compiled against.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cryptopp/sha.h>

#include <memory>
#include <utility>
#include <vector>

#include "files/listed_digest.h"

namespace corvane {

struct ZstdUnpacker::Decoder {
    struct ContextFree {
        void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
    };
    std::unique_ptr<ZSTD_DCtx, ContextFree> context{ZSTD_createDCtx()};
    std::vector<char> out = std::vector<char>(ZSTD_DStreamOutSize());
};

ZstdUnpacker::ZstdUnpacker(const std::string* base, const UnpackLimits& limits, UnpackedWriter write)
    : decoder_(std::make_unique<Decoder>()), limits_(limits), write_(std::move(write)) {
    ZSTD_DCtx* context = decoder_->context.get();
    if (context == nullptr) {
        refuse("no memory to unpack");
        return;
    }
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, limits.windowLog);
    if (base != nullptr && ZSTD_isError(ZSTD_DCtx_refPrefix(context, base->data(), base->size())))
        refuse("the old file could not be taken as the delta's base");
}

ZstdUnpacker::~ZstdUnpacker() = default;

bool ZstdUnpacker::refuse(std::string why) {
    if (!refused_) why_ = std::move(why);
    refused_ = true;
    return false;
}

// Before the decoder allocates its window: a frame that names a size other
// than the listed one, or asks to hold more history than allowed, is refused
// at its first bytes.
bool ZstdUnpacker::headerFits(const char* data, std::size_t size) {
    ZSTD_frameHeader header{};
    const std::size_t need = ZSTD_getFrameHeader(&header, data, size);
    if (need != 0 && !ZSTD_isError(need)) return true;  // not whole yet
    headerChecked_ = true;
    if (ZSTD_isError(need) || header.frameType != ZSTD_frame) return true;  // the decoder says what is wrong
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
        if (header.frameContentSize > limits_.outputBytes)
            return refuse("the copy unpacks to more than the listed size");
        if (header.frameContentSize < limits_.outputBytes)
            return refuse("the copy unpacks to less than the listed size");
    } else if (limits_.historyBytes != 0 && header.windowSize > limits_.historyBytes) {
        return refuse("the copy asks for a larger window than its file needs");
    }
    return true;
}

// One call of the decoder: what it gives out is bounded by the listed size,
// written and counted. used: the packed bytes it took; left: its hint, 0 once
// the frame ended.
bool ZstdUnpacker::step(const char* data, std::size_t size, std::size_t& used, std::size_t& left) {
    ZSTD_inBuffer input{data, size, 0};
    ZSTD_outBuffer output{decoder_->out.data(), decoder_->out.size(), 0};
    left = ZSTD_decompressStream(decoder_->context.get(), &output, &input);
    used = input.pos;
    if (ZSTD_isError(left)) return refuse(std::string("the copy does not unpack: ") + ZSTD_getErrorName(left));
    if (output.pos > limits_.outputBytes - written_) return refuse("the copy unpacks to more than the listed size");
    if (output.pos != 0 && !write_(decoder_->out.data(), output.pos))
        return refuse("the spool file could not be written");
    written_ += output.pos;
    if (left == 0) frameEnded_ = true;
    return true;
}

bool ZstdUnpacker::take(const char* data, std::size_t size) {
    if (refused_) return false;
    if (size == 0) return true;
    if (frameEnded_) return refuse("bytes after the end of the compressed frame");
    std::string head;
    if (!headerChecked_) {
        head_.append(data, size);
        if (!headerFits(head_.data(), head_.size())) return false;
        if (!headerChecked_) return true;
        head.swap(head_);
        data = head.data();
        size = head.size();
    }
    while (size != 0) {
        std::size_t used = 0;
        std::size_t left = 0;
        if (!step(data, size, used, left)) return false;
        data += used;
        size -= used;
        if (left == 0 && size != 0) return refuse("bytes after the end of the compressed frame");
    }
    return true;
}

bool ZstdUnpacker::finish() {
    if (refused_) return false;
    if (!headerChecked_ && !head_.empty()) {
        // Too short for a whole header: the decoder says what it makes of it.
        std::string head;
        head.swap(head_);
        headerChecked_ = true;
        if (!take(head.data(), head.size())) return false;
    }
    // A frame that ended early keeps its last bytes in the decoder: drain it.
    for (;;) {
        std::size_t used = 0;
        std::size_t left = 0;
        const std::uint64_t before = written_;
        if (!step(nullptr, 0, used, left)) return false;
        if (written_ == before) break;
    }
    if (!frameEnded_) return refuse("the compressed copy is cut short");
    if (written_ != limits_.outputBytes) return refuse("the copy unpacks to less than the listed size");
    return true;
}

bool unpackZstd(const PackedReader& read, const std::string* base, const UnpackLimits& limits,
                const UnpackedWriter& write, const std::atomic<bool>& cancelled, std::string& why) {
    ZstdUnpacker unpacker(base, limits, write);
    std::vector<char> in(ZSTD_DStreamInSize());
    for (;;) {
        if (cancelled.load()) {
            why = "cancelled";
            return false;
        }
        const std::size_t got = read(in.data(), in.size());
        if (got == static_cast<std::size_t>(-1)) {
            why = "the fetched copy could not be read back";
            return false;
        }
        if (got == 0) break;
        if (!unpacker.take(in.data(), got)) {
            why = unpacker.why();
            return false;
        }
    }
    if (!unpacker.finish()) {
        why = unpacker.why();
        return false;
    }
    return true;
}

std::string sha256Of(const PackedReader& read) {
    CryptoPP::SHA256 hash;
    std::vector<char> block(1u << 20);
    for (;;) {
        const std::size_t got = read(block.data(), block.size());
        if (got == static_cast<std::size_t>(-1)) return {};
        if (got == 0) break;
        hash.Update(reinterpret_cast<const CryptoPP::byte*>(block.data()), got);
    }
    CryptoPP::byte raw[CryptoPP::SHA256::DIGESTSIZE];
    hash.Final(raw);
    return hexOfDigest(raw, sizeof raw);
}

}  // namespace corvane

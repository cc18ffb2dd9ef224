#include "patch/zstd_unpack.h"

#include <zstd.h>

#include <cryptopp/sha.h>

#include <memory>
#include <vector>

namespace corvane {
namespace {

struct ContextFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

}  // namespace

bool unpackZstd(const PackedReader& read, const std::string* base, const UnpackLimits& limits,
                const UnpackedWriter& write, const std::atomic<bool>& cancelled, std::string& why) {
    std::unique_ptr<ZSTD_DCtx, ContextFree> context(ZSTD_createDCtx());
    if (!context) {
        why = "no memory to unpack";
        return false;
    }
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, limits.windowLog);
    if (base != nullptr && ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), base->data(), base->size()))) {
        why = "the old file could not be taken as the delta's base";
        return false;
    }
    std::vector<char> in(ZSTD_DStreamInSize());
    std::vector<char> out(ZSTD_DStreamOutSize());
    std::uint64_t written = 0;
    bool frameEnded = false;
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
        if (frameEnded) {
            why = "bytes after the end of the compressed frame";
            return false;
        }
        ZSTD_inBuffer input{in.data(), got, 0};
        while (input.pos < input.size) {
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            const std::size_t left = ZSTD_decompressStream(context.get(), &output, &input);
            if (ZSTD_isError(left)) {
                why = std::string("the copy does not unpack: ") + ZSTD_getErrorName(left);
                return false;
            }
            if (output.pos > limits.outputBytes - written) {
                why = "the copy unpacks to more than the listed size";
                return false;
            }
            if (output.pos != 0 && !write(out.data(), output.pos)) {
                why = "the spool file could not be written";
                return false;
            }
            written += output.pos;
            if (left == 0) {
                frameEnded = true;
                if (input.pos < input.size) {
                    why = "bytes after the end of the compressed frame";
                    return false;
                }
            }
        }
    }
    // A frame that ended early keeps its last bytes in the decoder: drain it.
    for (;;) {
        ZSTD_inBuffer input{nullptr, 0, 0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        const std::size_t left = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(left)) {
            why = std::string("the copy does not unpack: ") + ZSTD_getErrorName(left);
            return false;
        }
        if (output.pos > limits.outputBytes - written) {
            why = "the copy unpacks to more than the listed size";
            return false;
        }
        if (output.pos != 0 && !write(out.data(), output.pos)) {
            why = "the spool file could not be written";
            return false;
        }
        written += output.pos;
        if (left == 0) frameEnded = true;
        if (output.pos == 0) break;
    }
    if (!frameEnded) {
        why = "the compressed copy is cut short";
        return false;
    }
    if (written != limits.outputBytes) {
        why = "the copy unpacks to less than the listed size";
        return false;
    }
    return true;
}

std::string sha256Of(const PackedReader& read) {
    static const char digits[] = "0123456789abcdef";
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
    std::string text;
    for (CryptoPP::byte b : raw) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

}  // namespace corvane

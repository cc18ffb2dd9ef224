// Level 19 with a long-distance window: of what zstd offers, the smallest
// copies an updater still unpacks at hundreds of MB a second, bought once per
// release on the studio's machine (see docs/studio.md for the times). A delta
// is zstd's patch-from: the old file is the frame's prefix, the window spans
// both, so the updater needs the old file and the new one's window in
// memory, at most DeltaFileLimit each.
#include "packed_copies.h"

#include <zstd.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "atomic_file.h"
#include "bsdiff_delta.h"
#include "hex_digest.h"
#include "patch/zstd_unpack.h"

namespace corvane::tools {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t ReadBlock = 1u << 20;
// Deltas of large files are made one at a time: each holds both files and a
// compressor of a window that spans them.
constexpr std::uint64_t LargeDeltaBytes = 16u << 20;
std::mutex largeDeltas;
// The bsdiff kind is tried only when both files are at most this size: its
// scan is single-threaded and slow (about a minute for a 70 MB library, with
// five bytes of memory per old byte beside both files), and on the large
// files measured patch-from was as small.
constexpr std::uint64_t BsdiffFileLimit = 128u << 20;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct CompressorFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using Compressor = std::unique_ptr<ZSTD_CCtx, CompressorFree>;

bool worthwhile(std::uint64_t packed, std::uint64_t instead) {
    return packed + 512 <= instead && packed * 10 <= instead * 9;
}

int windowLogFor(std::uint64_t bytes, int most) {
    int log = 10;
    while (log < most && (std::uint64_t{1} << log) < bytes) ++log;
    return log;
}

Compressor compressorFor(int level, std::uint64_t windowBytes, int mostWindowLog) {
    Compressor context(ZSTD_createCCtx());
    if (!context) throw std::runtime_error("no memory for the compressor");
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0);  // the manifest's digests check
    if (windowBytes > (8u << 20)) {
        ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, windowLogFor(windowBytes, mostWindowLog));
        ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1);
    }
    return context;
}

std::string readWhole(const fs::path& path) {
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::string bytes;
    std::unique_ptr<char[]> block(new char[ReadBlock]);
    for (;;) {
        const std::size_t got = std::fread(block.get(), 1, ReadBlock, in.get());
        bytes.append(block.get(), got);
        if (got < ReadBlock) break;
    }
    if (std::ferror(in.get())) throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

// The file compressed in one frame that names its size; nothing when the
// output passes `budget` on the way.
std::optional<std::string> compressFile(const fs::path& path, std::uint64_t size, int level, std::uint64_t budget) {
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
    if (!in) throw std::runtime_error("cannot open " + path.string());
    Compressor context = compressorFor(level, size, CompressedWindowLog);
    ZSTD_CCtx_setPledgedSrcSize(context.get(), size);
    std::string packed;
    std::unique_ptr<char[]> block(new char[ReadBlock]);
    std::string out(ZSTD_CStreamOutSize(), '\0');
    std::uint64_t read = 0;
    for (;;) {
        const std::size_t got = std::fread(block.get(), 1, ReadBlock, in.get());
        if (std::ferror(in.get())) throw std::runtime_error("cannot read " + path.string());
        read += got;
        if (read > size) throw std::runtime_error(path.string() + " grew while it was compressed");
        const bool last = got < ReadBlock;
        ZSTD_inBuffer input{block.get(), got, 0};
        for (;;) {
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            const std::size_t left =
                ZSTD_compressStream2(context.get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(left)) throw std::runtime_error(path.string() + ": " + ZSTD_getErrorName(left));
            packed.append(out.data(), output.pos);
            if (packed.size() > budget) return std::nullopt;
            if (last ? left == 0 : input.pos == input.size) break;
        }
        if (last) break;
    }
    if (read != size) throw std::runtime_error(path.string() + " changed while it was compressed");
    return packed;
}

std::string deltaOf(const std::string& base, const std::string& target, int level) {
    Compressor context = compressorFor(level, base.size() + target.size(), DeltaWindowLog);
    // The window must reach back over the whole old file, however small the
    // new one is.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, windowLogFor(base.size() + target.size(), DeltaWindowLog));
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1);
    if (ZSTD_isError(ZSTD_CCtx_refPrefix(context.get(), base.data(), base.size())))
        throw std::runtime_error("the compressor cannot take the old file");
    std::string out(ZSTD_compressBound(target.size()), '\0');
    const std::size_t size = ZSTD_compress2(context.get(), out.data(), out.size(), target.data(), target.size());
    if (ZSTD_isError(size)) throw std::runtime_error(std::string("delta: ") + ZSTD_getErrorName(size));
    out.resize(size);
    return out;
}

PackedCopy describe(const std::string& bytes) {
    return PackedCopy{static_cast<std::int64_t>(bytes.size()), hexOf<CryptoPP::SHA256>(bytes),
                      hexOf<CryptoPP::Weak1::MD5>(bytes)};
}

fs::path beside(const fs::path& file, const std::string& name) { return file.parent_path() / name; }

}  // namespace

PackedOutputs writePackedCopies(const ReleaseFile& file, const FileDigests& digests, const PackSettings& settings) {
    PackedOutputs outputs;
    const std::string name = file.location.filename().string();
    // A file whose first 64 KiB do not shrink by a twentieth at the fastest
    // level, judged on the digests' read, is not compressed at all: packs of
    // compressed or random bytes cost the tool no second read.
    if (settings.compress && digests.mayShrink) {
        const std::uint64_t budget = digests.size - digests.size / 10;
        std::optional<std::string> packed = compressFile(file.location, digests.size, settings.level, budget);
        if (packed && worthwhile(packed->size(), digests.size)) {
            writeFileAtomically(beside(file.location, compressedNameOf(name)), *packed);
            outputs.compressed = describe(*packed);
        }
    }
    if (settings.previous.empty() || digests.size > static_cast<std::uint64_t>(DeltaFileLimit)) return outputs;
    std::optional<std::string> target;
    std::set<std::string> bases{digests.md5};
    for (const fs::path& folder : settings.previous) {
        const fs::path old = folder / fs::path(file.path);
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(old, error))) continue;
        const std::uintmax_t oldSize = fs::file_size(old, error);
        if (error || oldSize > static_cast<std::uint64_t>(DeltaFileLimit) || oldSize == 0) continue;
        std::unique_lock<std::mutex> one(largeDeltas, std::defer_lock);
        if (oldSize + digests.size > LargeDeltaBytes) one.lock();
        const std::string base = readWhole(old);
        const std::string baseMd5 = hexOf<CryptoPP::Weak1::MD5>(base);
        if (!bases.insert(baseMd5).second) continue;  // the same version twice, or the new one
        if (!target) target = readWhole(file.location);
        if (target->size() != digests.size) throw std::runtime_error(file.location.string() + " changed while read");
        std::string delta = deltaOf(base, *target, settings.level);
        if (oldSize <= BsdiffFileLimit && digests.size <= BsdiffFileLimit) {
            std::string other = bsdiffDeltaOf(base, *target, settings.level);
            if (other.size() < delta.size()) delta = std::move(other);
        }
        const std::uint64_t instead =
            outputs.compressed.usable() ? static_cast<std::uint64_t>(outputs.compressed.size) : digests.size;
        if (!worthwhile(delta.size(), instead)) continue;
        writeFileAtomically(beside(file.location, deltaNameOf(name, baseMd5)), delta);
        outputs.deltas.push_back(DeltaCopy{baseMd5, describe(delta)});
    }
    return outputs;
}

}  // namespace corvane::tools

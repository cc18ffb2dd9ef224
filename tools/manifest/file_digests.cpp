#include "file_digests.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <zstd.h>

#include "atomic_file.h"
#include "hex_digest.h"
#include "files/content_chunker.h"
#include "files/install_folder.h"

namespace corvane::tools {
namespace {

constexpr std::size_t ReadBlock = 1u << 20;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

bool firstBytesShrink(const unsigned char* data, std::size_t size) {
    size = std::min<std::size_t>(size, 64u << 10);
    if (size == 0) return false;
    // One compressor per digest thread: making one per file costs more than
    // the look itself.
    struct Compressor {
        ZSTD_CCtx* context = ZSTD_createCCtx();
        std::string out = std::string(ZSTD_compressBound(64u << 10), '\0');
        ~Compressor() { ZSTD_freeCCtx(context); }
    };
    thread_local Compressor compressor;
    if (compressor.context == nullptr) return true;  // no memory to look: try the copy
    const std::size_t packed =
        ZSTD_compressCCtx(compressor.context, compressor.out.data(), compressor.out.size(), data, size, 1);
    return !ZSTD_isError(packed) && packed * 20 <= size * 19;
}

FileDigests computeFileDigests(const std::filesystem::path& file, const ChunkSettings& chunking, bool lookForShrink) {
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rb"));
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::setvbuf(in.get(), nullptr, _IONBF, 0);
    CryptoPP::Weak1::MD5 md5;
    CryptoPP::SHA256 sha256;
    std::error_code sizeError;
    const std::uintmax_t listed = std::filesystem::file_size(file, sizeError);
    if (chunking.threshold != 0 && !sizeError && listed >= chunking.threshold) {
        // One read feeds the digests and the chunker alike.
        std::uint64_t size = 0;
        bool mayShrink = false;
        const std::uint32_t hintBlock = std::min(chunking.hintBlock, chunking.params.minSize);
        ChunkHintMaker hints(hintBlock == 0 ? 1 : hintBlock);
        std::optional<ChunkIndex> index =
            indexStream(in.get(), chunking.params, [&](const std::uint8_t* data, std::size_t count) {
                md5.Update(data, count);
                sha256.Update(data, count);
                if (hintBlock != 0) hints.update(data, count);
                if (size == 0 && lookForShrink) mayShrink = firstBytesShrink(data, count);
                size += count;
            });
        if (!index) throw std::runtime_error("cannot read " + file.string());
        index->hintBlock = hintBlock;
        // The manifest vouches for the index without its hints (see chunk_index.h).
        const std::string bytes = serializeChunkIndex(*index);
        std::filesystem::path indexFile = file;
        indexFile += ChunkIndexSuffix;
        writeFileAtomically(indexFile, hintBlock == 0 ? bytes : bytes + serializeChunkHints(hints.finish()));
        CryptoPP::SHA256 indexDigest;
        indexDigest.Update(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
        return FileDigests{finalHex(md5), finalHex(sha256), size, finalHex(indexDigest), mayShrink};
    }
    const std::unique_ptr<CryptoPP::byte[]> buffer(new CryptoPP::byte[ReadBlock]);
    // Counted from the bytes read rather than taken from the scan, so that the
    // size describes the very body the digests do, even if the file changed
    // in between.
    std::uint64_t size = 0;
    bool mayShrink = false;
    for (;;) {
        const std::size_t count = std::fread(buffer.get(), 1, ReadBlock, in.get());
        if (size == 0 && lookForShrink) mayShrink = firstBytesShrink(buffer.get(), count);
        md5.Update(buffer.get(), count);
        sha256.Update(buffer.get(), count);
        size += count;
        if (count < ReadBlock) break;
    }
    if (std::ferror(in.get())) throw std::runtime_error("cannot read " + file.string());
    return FileDigests{finalHex(md5), finalHex(sha256), size, {}, mayShrink};
}

}  // namespace corvane::tools

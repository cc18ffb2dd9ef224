// Chunk indexes, as a server hands them over. An index the reader accepts is
// written back byte for byte as it came, its first bytes tell its length, and
// its lengths cover its file size within its parameters (and a version 2
// index's hint block is one hints can serve); anything else is refused
// without a fault. The length read from any start stays within the limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/chunk_index.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<std::size_t> length = corvane::chunkIndexLength(bytes);
    if (length) FUZZ_CHECK(*length <= corvane::ChunkIndexByteLimit);
    const std::optional<corvane::ChunkIndex> index = corvane::parseChunkIndex(bytes);
    if (!index) return 0;
    FUZZ_CHECK(length && *length == bytes.size());
    FUZZ_CHECK(corvane::isUsableChunkParams(index->params));
    FUZZ_CHECK(corvane::serializeChunkIndex(*index) == bytes);
    if (index->hintBlock != 0) {
        FUZZ_CHECK(index->hintBlock >= 256 && index->hintBlock <= index->params.minSize);
        FUZZ_CHECK((index->hintBlock & (index->hintBlock - 1)) == 0);
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < index->chunks.size(); ++i) {
        const std::uint32_t length = index->chunks[i].length;
        FUZZ_CHECK(length > 0 && length <= index->params.maxSize);
        FUZZ_CHECK(i + 1 == index->chunks.size() || length >= index->params.minSize);
        total += length;
    }
    FUZZ_CHECK(total == index->fileSize);
    return 0;
}

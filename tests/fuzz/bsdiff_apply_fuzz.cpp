// Deltas of bsdiff's kind, as a server (or a studio's mistake) hands them
// over, the manifest vouching for their bytes: whatever the records say, the
// old file is read only within its size, no byte is written past the listed
// size, and a delta that is applied wrote exactly that size. A refused delta
// names why.
//
// Input: the old file's size (4 bytes, little-endian), the old file, then the
// delta. The listed size is the one the delta's head names, when small.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "patch/bsdiff_delta.h"

namespace {

constexpr std::uint64_t ListedSizeMost = 1u << 22;

std::uint64_t littleEndian(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

corvane::ReadAt readerOf(const std::uint8_t* bytes, std::uint64_t size) {
    return [bytes, size](std::uint64_t offset, char* data, std::size_t count) {
        if (offset > size || count > size - offset) return false;
        std::memcpy(data, bytes + offset, count);
        return true;
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint64_t oldSize = littleEndian(data, 4);
    if (oldSize > size - 4) return 0;
    const std::uint8_t* old = data + 4;
    const std::uint8_t* delta = old + oldSize;
    const std::uint64_t deltaSize = size - 4 - oldSize;
    if (deltaSize < corvane::BsdiffHeadBytes) return 0;
    const std::uint64_t listed = littleEndian(delta + corvane::BsdiffMagicBytes, 8);
    if (listed > ListedSizeMost) return 0;

    corvane::BsdiffSources sources;
    sources.delta = readerOf(delta, deltaSize);
    sources.deltaSize = deltaSize;
    // Every read of the old file is checked here, not only refused: a read
    // outside it is the fault this harness looks for.
    sources.old = [old, oldSize](std::uint64_t offset, char* into, std::size_t count) {
        FUZZ_CHECK(offset <= oldSize && count <= oldSize - offset);
        std::memcpy(into, old + offset, count);
        return true;
    };
    sources.oldSize = oldSize;
    std::uint64_t written = 0;
    const std::atomic<bool> cancelled{false};
    std::string why;
    const bool applied = corvane::applyBsdiff(
        sources, listed,
        [&written, listed](const char*, std::size_t count) {
            FUZZ_CHECK(count <= listed - written);
            written += count;
            return true;
        },
        cancelled, why);
    if (applied) {
        FUZZ_CHECK(written == listed);
    } else {
        FUZZ_CHECK(!why.empty());
    }
    return 0;
}

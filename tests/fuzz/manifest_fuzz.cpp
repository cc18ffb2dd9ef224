// Manifest body -> PendingQueue. Any body is parsed without a crash; the parse
// ends at the first NUL, entries are appended after what the queue held, and no
// entry can carry a NUL byte (it would cut a local file name short).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "run/channel/manifest.h"
#include "files/manifest_path.h"
#include "files/packed_ways.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const corvane::ListedMd5 first(std::string(32, 'f'));
    corvane::PendingQueue queue{{"kept", first}};
    const bool parsed = corvane::parseManifest(body, queue);
    FUZZ_CHECK(queue.front().path == "kept" && queue.front().digest == first);
    if (!parsed) FUZZ_CHECK(queue.size() == 1);
    if (body.find("files") == std::string::npos) FUZZ_CHECK(queue.size() == 1);

    // Whatever follows a NUL is never read.
    corvane::PendingQueue cut;
    const bool cutParsed = corvane::parseManifest(body.substr(0, body.find('\0')) + std::string("\0<x/>", 5), cut);
    FUZZ_CHECK(cutParsed == parsed);
    FUZZ_CHECK(cut.size() + 1 == queue.size());

    for (std::size_t i = 1; i < queue.size(); ++i) {
        const corvane::FileEntry& entry = queue[i];
        FUZZ_CHECK(entry.path == cut[i - 1].path && entry.digest == cut[i - 1].digest);
        FUZZ_CHECK(entry.path.find('\0') == std::string::npos);
        // A compressed copy or delta is named only in its one exact form, and
        // what is written back from it reads the same.
        const corvane::PackedWays& packed = *entry.packed;
        if (packed.compressed.usable()) {
            FUZZ_CHECK(packed.compressed.size >= 0);
            FUZZ_CHECK(corvane::parseCompressedAttribute(corvane::compressedAttribute(packed.compressed)).sha256 ==
                       packed.compressed.sha256);
        }
        for (const corvane::DeltaCopy& delta : packed.deltas) {
            FUZZ_CHECK(delta.copy.usable() && delta.baseMd5.size() == 32);
            FUZZ_CHECK(delta.baseMd5.find_first_not_of("0123456789abcdef") == std::string::npos);
        }
        if (!packed.deltas.empty())
            FUZZ_CHECK(corvane::parseDeltasAttribute(corvane::deltasAttribute(packed.deltas)).size() ==
                       packed.deltas.size());
        // The rest of an entry's way to a URL must hold up as well.
        if (corvane::isSafeManifestPath(entry.path)) {
            const std::string key = corvane::toForwardSlashPath(entry.path);
            FUZZ_CHECK(key.find('\\') == std::string::npos);
            const std::string url = corvane::buildFileUrl("http://127.0.0.1/c/", key);
            FUZZ_CHECK(url.compare(0, 19, "http://127.0.0.1/c/") == 0);
            FUZZ_CHECK(url.find_first_of(" #?\"<>\\") == std::string::npos);
        }
    }
    return 0;
}

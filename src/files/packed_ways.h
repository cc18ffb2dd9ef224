// The smaller ways to a release file that a studio may publish beside it: a
// zstd-compressed copy (<path>.corvane-zst) and deltas from earlier versions
// (<path>.<base MD5>.corvane-delta), each named on the file's entry with its
// size and digests. The whole-file digests still decide what is installed;
// these only say what may be fetched instead of the plain file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

// A published copy: its size in bytes and its digests (lower-case hex). The
// MD5 lets the body check every download goes through check the copy as it
// arrives and across a resume, the SHA-256 is what a signed manifest vouches
// for.
struct PackedCopy {
    std::int64_t size = -1;
    std::string sha256;
    std::string md5;

    bool usable() const { return size >= 0 && sha256.size() == 64 && md5.size() == 32; }
};

// A delta that turns the version of the file whose MD5 is baseMd5 into the
// listed one.
struct DeltaCopy {
    std::string baseMd5;
    PackedCopy copy;
};

struct PackedWays {
    PackedCopy compressed;  // not usable: none published
    std::vector<DeltaCopy> deltas;

    bool any() const { return compressed.usable() || !deltas.empty(); }
};

// The ways an entry lists, held out of line: nearly every entry of a large
// release lists none, and in line they took a third of each queued entry.
// Copies copy the ways; reading one that lists none gives a shared empty one.
class ListedPackedWays {
public:
    ListedPackedWays() = default;
    ListedPackedWays(PackedWays ways) : ways_(ways.any() ? std::make_unique<PackedWays>(std::move(ways)) : nullptr) {}
    ListedPackedWays(const ListedPackedWays& other)
        : ways_(other.ways_ ? std::make_unique<PackedWays>(*other.ways_) : nullptr) {}
    ListedPackedWays(ListedPackedWays&&) noexcept = default;
    ListedPackedWays& operator=(const ListedPackedWays& other) {
        if (this != &other) ways_ = other.ways_ ? std::make_unique<PackedWays>(*other.ways_) : nullptr;
        return *this;
    }
    ListedPackedWays& operator=(ListedPackedWays&&) noexcept = default;

    const PackedWays& get() const { return ways_ ? *ways_ : none(); }
    const PackedWays& operator*() const { return get(); }
    const PackedWays* operator->() const { return &get(); }

private:
    static const PackedWays& none();

    std::unique_ptr<PackedWays> ways_;
};

// The entry's attributes: zst="SIZE:SHA256:MD5" and
// deltas="BASEMD5:SIZE:SHA256:MD5 ..." (one item per earlier version, blank
// separated). A value or item of another shape is ignored, as an updater
// that knows neither ignores both. Never throws (apart from allocation).
PackedCopy parseCompressedAttribute(const std::string& text);
std::vector<DeltaCopy> parseDeltasAttribute(const std::string& text);
std::string compressedAttribute(const PackedCopy& copy);
std::string deltasAttribute(const std::vector<DeltaCopy>& deltas);

// Where the copies stand beside the file, as names (or URLs) made from the
// file's.
inline constexpr char CompressedSuffix[] = ".corvane-zst";
inline constexpr char DeltaSuffix[] = ".corvane-delta";
std::string compressedNameOf(const std::string& file);
std::string deltaNameOf(const std::string& file, const std::string& baseMd5);

// The file a compressed copy's or a delta's name was made for; the name
// itself when it is neither. Never throws (apart from allocation).
std::string unpackedNameOf(const std::string& name);

// A delta is made, and applied, only when the old and the new file are each
// at most this size: applying holds the old file and the decoder's window
// (at most the new file) in memory, one delta at a time.
inline constexpr std::int64_t DeltaFileLimit = 256ll << 20;

}  // namespace corvane

#include "files/packed_ways.h"

#include "files/expected_digest.h"
#include "files/listed_size.h"
#include "files/manifest_path.h"

namespace corvane {

const PackedWays& ListedPackedWays::none() {
    static const PackedWays empty;
    return empty;
}

namespace {

std::vector<std::string> splitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// SIZE, SHA256, MD5 from parts[first..first+2]; not usable when any is off.
PackedCopy copyFrom(const std::vector<std::string>& parts, std::size_t first) {
    PackedCopy copy;
    if (parts.size() != first + 3) return copy;
    const std::int64_t size = parseListedSize(parts[first].c_str());
    std::string sha256 = normalisedHexDigest(parts[first + 1], 64);
    std::string md5 = normalisedHexDigest(parts[first + 2], 32);
    if (size == UnlistedSize || sha256.empty() || md5.empty()) return copy;
    return PackedCopy{size, std::move(sha256), std::move(md5)};
}

std::string copyText(const PackedCopy& copy) { return std::to_string(copy.size) + ":" + copy.sha256 + ":" + copy.md5; }

bool isHex32(const std::string& text, std::size_t at) {
    if (text.size() < at + 32) return false;
    for (std::size_t i = at; i < at + 32; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

PackedCopy parseCompressedAttribute(const std::string& text) { return copyFrom(splitOn(text, ':'), 0); }

std::vector<DeltaCopy> parseDeltasAttribute(const std::string& text) {
    std::vector<DeltaCopy> deltas;
    for (const std::string& item : splitOn(text, ' ')) {
        if (item.empty()) continue;
        const std::vector<std::string> parts = splitOn(item, ':');
        if (parts.size() != 4) continue;
        std::string base = normalisedHexDigest(parts[0], 32);
        PackedCopy copy = copyFrom(parts, 1);
        if (base.empty() || !copy.usable()) continue;
        deltas.push_back(DeltaCopy{std::move(base), std::move(copy)});
    }
    return deltas;
}

std::string compressedAttribute(const PackedCopy& copy) { return copy.usable() ? copyText(copy) : std::string(); }

std::string deltasAttribute(const std::vector<DeltaCopy>& deltas) {
    std::string text;
    for (const DeltaCopy& delta : deltas) {
        if (!text.empty()) text += ' ';
        text += delta.baseMd5 + ":" + copyText(delta.copy);
    }
    return text;
}

std::string compressedNameOf(const std::string& file) { return file + CompressedSuffix; }

std::string deltaNameOf(const std::string& file, const std::string& baseMd5) {
    return file + "." + baseMd5 + DeltaSuffix;
}

std::string unpackedNameOf(const std::string& name) {
    if (endsWithLocalName(name, CompressedSuffix)) return name.substr(0, name.size() - (sizeof CompressedSuffix - 1));
    if (!endsWithLocalName(name, DeltaSuffix)) return name;
    const std::size_t stem = name.size() - (sizeof DeltaSuffix - 1);
    // ".<32 hex digits>" before the suffix, after at least one byte of name.
    if (stem < 34 || name[stem - 33] != '.' || !isHex32(name, stem - 32)) return name;
    return name.substr(0, stem - 33);
}

}  // namespace corvane

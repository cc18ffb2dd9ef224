// The manifest text: a files element carrying the release's serial, with one
// file element per release file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::tools {

struct ManifestItem {
    std::string path;        // forward-slash, relative to the release folder
    std::string digest;      // MD5, 32 lower-case hexadecimal characters
    std::string sha256;      // 64 lower-case hexadecimal characters
    std::uint64_t size = 0;  // bytes
    std::string chunks;      // SHA-256 of the file's chunk index, 64 lower-case hex; empty: none
    std::string zst;         // the zst attribute (files/packed_ways.h); empty: none
    std::string deltas;      // the deltas attribute; empty: none
};

// Escapes the five characters XML gives a meaning to, for text and attribute
// values alike. The text must be free of control characters (the caller has
// refused them). Never throws (apart from allocation).
std::string escapeXml(const std::string& text);

// The whole UTF-8 document, items in the order given, serial (and the channel,
// when given) on the files element. Never throws (apart from allocation).
std::string renderManifest(const std::vector<ManifestItem>& items, std::uint64_t serial,
                           const std::optional<std::string>& channel = std::nullopt);

}  // namespace corvane::tools

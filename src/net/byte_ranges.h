// What a server answers to a request for byte ranges of a file: the ranges
// asked for, and the pieces of the file a 206 carries, in one part
// (Content-Range) or several (multipart/byteranges).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Bytes [first, first + length) of a file.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// The Range header's value without "bytes=": "a-b,c-d". Never throws (apart
// from allocation).
std::string rangeHeaderValue(const std::vector<ByteRange>& ranges);

// A piece of the file a 206 carried: where it starts and its bytes, as offsets
// into the response body.
struct RangePiece {
    std::uint64_t first = 0;
    std::size_t bodyOffset = 0;
    std::size_t length = 0;
};

// The pieces of a 206's body. contentType and contentRange are the response's
// headers: a multipart/byteranges type names its boundary, and every part
// must carry a Content-Range whose length fits in the body; otherwise the one
// Content-Range covers the whole body. nullopt for anything malformed. Never
// throws (apart from allocation).
std::optional<std::vector<RangePiece>> piecesOf206(const std::string& contentType, const std::string& contentRange,
                                                   const std::string& body);

}  // namespace corvane

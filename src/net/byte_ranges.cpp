/*
 * Writes the ranges of a request and finds, in a 206's body, where each returned range lies. A
 * multipart type with a usable boundary sends piecesOf206 from part to part, each located by its
 * own Content-Range; otherwise the response's single Content-Range must account for the whole
 * body. Pieces are offsets into the body, not copies, so the body must be kept while they are
 * used. They come in the server's order and are not compared with the ranges requested.
 */
#include "net/byte_ranges.h"

#include <cctype>
#include <cstdlib>

#include "net/header_field.h"

namespace corvane {
namespace {

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Leaves at on the first character after the digits. Nineteen digits always fit in 64 bits; a
// twentieth fails the number instead of cutting it short.
bool parseNumber(const std::string& text, std::size_t& at, std::uint64_t& value) {
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - start < 19) {
        value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        ++at;
    }
    return at > start && (at == text.size() || !std::isdigit(static_cast<unsigned char>(text[at])));
}

// "bytes a-b/total" (or "/*"): the first byte and the length.
std::optional<ByteRange> parseContentRange(const std::string& value) {
    const std::string text = lowered(value);
    std::size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos || text.compare(at, 6, "bytes ") != 0) return std::nullopt;
    at = text.find_first_not_of(' ', at + 6);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (at == std::string::npos || !parseNumber(text, at, first) || at >= text.size() || text[at] != '-')
        return std::nullopt;
    ++at;
    // Refusing last < first keeps the length below from wrapping. What follows the slash is not
    // read.
    if (!parseNumber(text, at, last) || last < first || at >= text.size() || text[at] != '/') return std::nullopt;
    // Both ends are inclusive: "bytes 100-199/1000" gives first 100, length 100.
    return ByteRange{first, last - first + 1};
}

// The boundary parameter of a multipart/byteranges type; empty when it is not one.
std::string boundaryOf(const std::string& contentType) {
    const std::string type = lowered(contentType);
    if (type.find("multipart/byteranges") == std::string::npos) return {};
    const std::size_t key = type.find("boundary=");
    if (key == std::string::npos) return {};
    // Cut from the original text because boundaries are case-sensitive; lowering keeps every
    // position, so key fits both strings.
    std::string boundary = contentType.substr(key + 9);
    const std::size_t end = boundary.find(';');
    if (end != std::string::npos) boundary.resize(end);
    while (!boundary.empty() && (boundary.back() == ' ' || boundary.back() == '\t')) boundary.pop_back();
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty() || boundary.size() > 200) return {};
    return boundary;
}

}  // namespace

std::string rangeHeaderValue(const std::vector<ByteRange>& ranges) {
    std::string value;
    for (const ByteRange& range : ranges) {
        if (!value.empty()) value += ',';
        // Lengths must be at least 1, as the end is inclusive: {0, 100} and {200, 50} give
        // "0-99,200-249".
        value += std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1);
    }
    return value;
}

std::optional<std::vector<RangePiece>> piecesOf206(const std::string& contentType, const std::string& contentRange,
                                                   const std::string& body) {
    std::vector<RangePiece> pieces;
    const std::string boundary = boundaryOf(contentType);
    if (boundary.empty()) {
        const std::optional<ByteRange> range = parseContentRange(contentRange);
        if (!range || range->length != body.size()) return std::nullopt;
        pieces.push_back(RangePiece{range->first, 0, body.size()});
        return pieces;
    }
    // Each part: "--boundary", its headers, an empty line, exactly the bytes
    // its Content-Range names; the last boundary ends with "--".
    const std::string delimiter = "--" + boundary;
    std::size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        at += delimiter.size();
        // Only the closing boundary ends in success, so a body cut between parts is refused.
        if (body.compare(at, 2, "--") == 0) return pieces;
        const std::size_t headersEnd = body.find("\r\n\r\n", at);
        if (headersEnd == std::string::npos || headersEnd - at > 4096) return std::nullopt;
        std::optional<ByteRange> range;
        std::size_t line = at;
        while (line < headersEnd) {
            std::size_t next = body.find("\r\n", line);
            // The last header's line break is where headersEnd points, so the loop stops after
            // that line.
            if (next == std::string::npos || next > headersEnd) next = headersEnd;
            const std::optional<HeaderField> field = parseHeaderField(body.substr(line, next - line));
            if (field && field->name == "content-range") range = parseContentRange(field->value);
            line = next + 2;
        }
        const std::size_t data = headersEnd + 4;
        // Subtracting from the body size, which is at least data, avoids the overflow that adding
        // a huge length could cause.
        if (!range || range->length > body.size() - data) return std::nullopt;
        pieces.push_back(RangePiece{range->first, data, static_cast<std::size_t>(range->length)});
        // Searching only past the part's data keeps file bytes that resemble the delimiter from
        // being taken for one.
        at = body.find(delimiter, data + static_cast<std::size_t>(range->length));
        if (pieces.size() > 100000) return std::nullopt;
    }
    return std::nullopt;  // no closing boundary
}

}  // namespace corvane

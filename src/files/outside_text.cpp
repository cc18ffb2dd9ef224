#include "files/outside_text.h"

namespace corvane {
namespace {

constexpr const char* CutMark = "...";

void appendEscapedByte(std::string& out, unsigned char byte) {
    static const char Hex[] = "0123456789abcdef";
    out += "\\x";
    out += Hex[byte >> 4];
    out += Hex[byte & 0x0F];
}

// The length of a UTF-8 sequence at text[i] that a viewer may take as a line
// break or use to reorder the line: C1 controls (U+0080-U+009F, NEL among
// them), U+2028, U+2029, the direction marks U+061C, U+200E and U+200F and the
// direction controls U+202A-U+202E, U+2066-U+2069. 0 for anything else.
std::size_t hiddenControlLength(const std::string& text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (at(i) == 0xC2 && i + 1 < text.size() && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) return 2;
    if (at(i) == 0xD8 && i + 1 < text.size() && at(i + 1) == 0x9C) return 2;
    if (at(i) == 0xE2 && i + 2 < text.size()) {
        if (at(i + 1) == 0x80 && (at(i + 2) == 0x8E || at(i + 2) == 0x8F)) return 3;
        if (at(i + 1) == 0x80 && at(i + 2) >= 0xA8 && at(i + 2) <= 0xAE) return 3;
        if (at(i + 1) == 0x81 && at(i + 2) >= 0xA6 && at(i + 2) <= 0xA9) return 3;
    }
    return 0;
}

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when
// the bytes there are none: a lone byte from 0x80 up, which a terminal reading
// Latin-1 or a C1-aware one takes as a control (0x9B starts an escape sequence).
std::size_t utf8SequenceLength(const std::string& text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string escapeOutsideText(const std::string& text, std::size_t maxBytes) {
    std::string out;
    out.reserve(text.size() < maxBytes ? text.size() : maxBytes);
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::string piece;
        std::size_t used = 1;
        if (const std::size_t hidden = hiddenControlLength(text, i)) {
            for (std::size_t k = 0; k < hidden; ++k) appendEscapedByte(piece, static_cast<unsigned char>(text[i + k]));
            used = hidden;
        } else if (byte == '\\') {
            piece = "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            appendEscapedByte(piece, byte);
        } else if (const std::size_t sequence = utf8SequenceLength(text, i)) {
            piece.assign(text, i, sequence);
            used = sequence;
        } else {
            appendEscapedByte(piece, byte);
        }
        if (out.size() + piece.size() > maxBytes) {
            out += CutMark;
            break;
        }
        out += piece;
        i += used;
    }
    return out;
}

}  // namespace corvane

/*
 * Checks, folds, measures and prints file names, walking them one UTF-8 sequence at a time. All
 * four public functions advance by the length decodeUtf8 returns, and a length of 0 marks bytes
 * that do not decode. nameProblem rejects such a name, while the others step over a single byte so
 * that their loops still move on. Names are therefore meant to pass nameProblem before they are
 * folded or measured, whereas printableName also serves for names that failed it.
 */
#include "name_rules.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace corvane::tools {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length and stores the code
// point, or returns 0 for a malformed, overlong or surrogate sequence.
std::size_t decodeUtf8(const std::string& text, std::size_t i, std::uint32_t& codePoint) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t minimum;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // Has to precede the loop, which would otherwise read past the end of a name cut off in the
    // middle of a sequence.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives
        // 0xE9.
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, which is below the 0x80 that a
    // two-byte sequence must reach.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

// The reverse of decodeUtf8: 0xE9 becomes C3 A9. It does not check its input, so callers must pass
// a valid code point.
void appendUtf8(std::string& text, std::uint32_t c) {
    if (c < 0x80) {
        text.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (c >> 6)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | (c >> 12)));
        text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xF0 | (c >> 18)));
        text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

// Reports the first problem met. The decode check comes first because c means nothing when the
// length is 0.
std::string nameProblem(const std::string& name) {
    for (std::size_t i = 0; i < name.size();) {
        std::uint32_t c = 0;
        std::size_t length = decodeUtf8(name, i, c);
        if (length == 0) return "the name is not valid UTF-8 (the manifest is UTF-8 text)";
        if (c < 0x20 || c == 0x7F) return "the name holds a control character, which an XML manifest cannot carry";
        if (c == '\\') return "the name holds a backslash, which the updater reads as a folder separator";
        if (c == 0xFFFE || c == 0xFFFF) return "the name holds a character XML does not allow";
        i += length;
    }
    return {};
}

std::string windowsFoldedName(const std::string& name) {
    // Created once, on the first call, and kept for the life of the process. A null result means
    // the locale is missing.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string folded;
    folded.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        std::uint32_t c = 0;
        std::size_t length = decodeUtf8(name, i, c);
        if (length == 0) {
            folded.push_back(name[i++]);
            continue;
        }
        if (c < 0x80) {
            // ASCII is mapped by hand, so it folds the same way with or without the locale.
            folded.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
        } else {
            const std::uint32_t upper = unicode != static_cast<locale_t>(nullptr)
                                            ? static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(c), unicode))
                                            : c;
            appendUtf8(folded, upper);
        }
        // Moves by the length read, not the length written, as the upper-case form may take a
        // different number of bytes.
        i += length;
    }
    return folded;
}

std::size_t utf16Length(const std::string& text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t c = 0;
        std::size_t length = decodeUtf8(text, i, c);
        if (length == 0) length = 1;
        // Code points from 0x10000 up need a surrogate pair: U+1F600 is four bytes in UTF-8 but
        // two units here.
        units += c >= 0x10000 ? 2 : 1;
        i += length;
    }
    return units;
}

std::string printableName(const std::string& name) {
    std::string shown;
    for (std::size_t i = 0; i < name.size();) {
        std::uint32_t c = 0;
        std::size_t length = decodeUtf8(name, i, c);
        if (length == 0 || c < 0x20 || c == 0x7F) {
            // Room for a backslash, x, two digits and the terminator. Only one byte is escaped at
            // a time, so decoding starts afresh at the next; a newline shows as \x0A.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(name[i]));
            shown += escaped;
            ++i;
        } else {
            shown.append(name, i, length);
            i += length;
        }
    }
    return shown;
}

}  // namespace corvane::tools

#include "files/listed_digest.h"

#include <array>

namespace corvane {

namespace {
// A digit's value, 0x80 for any byte that is none: a manifest lists two
// digests of 32 and 64 digits for each of up to hundreds of thousands of
// files, and a lookup reads them without a branch per digit.
constexpr std::array<unsigned char, 256> HexValues = [] {
    std::array<unsigned char, 256> values{};
    for (unsigned char& value : values) value = 0x80;
    for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) values[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - 'A' + 10);
    return values;
}();

unsigned char hexValue(char c) { return HexValues[static_cast<unsigned char>(c)]; }
}  // namespace

bool readHexDigest(const char* text, std::size_t length, unsigned char* bytes, std::size_t size) {
    if (length != 2 * size) return false;
    unsigned char invalid = 0;
    for (std::size_t i = 0; i < length; ++i) invalid |= hexValue(text[i]);
    if ((invalid & 0x80) != 0) return false;
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
    }
    return true;
}

bool isLowerCaseHex(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] >= 'A' && text[i] <= 'F') return false;
    }
    return true;
}

std::string hexOfDigest(const unsigned char* bytes, std::size_t size) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = Digits[bytes[i] >> 4];
        text[2 * i + 1] = Digits[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace corvane

#include "files/listed_digest.h"

namespace corvane {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool readHexDigest(const char* text, std::size_t length, unsigned char* bytes, std::size_t size) {
    if (length != 2 * size) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (hexValue(text[i]) < 0) return false;
    }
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

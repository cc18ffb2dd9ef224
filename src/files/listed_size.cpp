/*
 * Reads a decimal size strictly, giving UnlistedSize for anything but a short run of digits.
 */
#include "files/listed_size.h"

namespace corvane {

std::int64_t parseListedSize(const char* text) {
    if (text == nullptr || *text == '\0') return UnlistedSize;
    constexpr int MaxDigits = 18;
    std::int64_t value = 0;
    int digits = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        // Digits are counted before they are added, leading zeros too, so value stays below 10^18.
        if (*c < '0' || *c > '9' || ++digits > MaxDigits) return UnlistedSize;
        value = value * 10 + (*c - '0');
    }
    return value;
}

}  // namespace corvane

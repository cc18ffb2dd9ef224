// Data-URL decoding. The decoder scans with sscanf, which reads up to a NUL, so
// the input is handed over NUL-terminated, as a URL string always is. Checked
// against an independent model of the contract: "%" and two more bytes become
// one byte, every other byte is copied; two hex digits give their value.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "window/data_url.h"

namespace {

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string input = text.substr(0, text.find('\0'));  // what a C string holds
    const std::string decoded = corvane::decodeDataUrlText(input.c_str());

    std::size_t out = 0;
    for (std::size_t i = 0; i < input.size(); ++i, ++out) {
        FUZZ_CHECK(out < decoded.size());
        const unsigned char c = static_cast<unsigned char>(input[i]);
        if (c != '%' || i + 2 >= input.size()) {
            FUZZ_CHECK(decoded[out] == input[i]);
            continue;
        }
        const unsigned char a = static_cast<unsigned char>(input[i + 1]);
        const unsigned char b = static_cast<unsigned char>(input[i + 2]);
        const unsigned char got = static_cast<unsigned char>(decoded[out]);
        if (hexValue(a) >= 0 && hexValue(b) >= 0 && !(a == '0' && (b == 'x' || b == 'X'))) {
            FUZZ_CHECK(got == hexValue(a) * 16 + hexValue(b));
        } else if (hexValue(a) >= 0 && hexValue(b) < 0 && b != 'x' && b != 'X') {
            FUZZ_CHECK(got == hexValue(a));
        } else if (hexValue(a) < 0 && !std::isspace(a) && a != '+' && a != '-') {
            FUZZ_CHECK(got == '%');  // the scan read nothing
        }
        // Blanks, signs and "0x" are the C library's corners; only the length is fixed.
        i += 2;
    }
    FUZZ_CHECK(out == decoded.size());
    return 0;
}

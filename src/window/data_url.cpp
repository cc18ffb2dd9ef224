/*
 * Picks the start URL, recognises an HTML data URL and percent-decodes its text, in the order a
 * host applies them.
 */
#include "window/data_url.h"

#include <cstdio>
#include <cstring>

namespace corvane {

const char DefaultStartUrl[] =
    "data:text/html,%3C%21doctype%20html%3E%3Chtml%3E%3Chead%3E%3Cmeta%20charset%3D%22utf-8%22%3E"
    "%3Cmeta%20http-equiv%3D%22X-UA-Compatible%22%20content%3D%22IE%3Dedge%22%3E%3C%2Fhead%3E"
    "%3Cbody%3E%3Cdiv%3E%3C%2Fdiv%3E%3Cscript%3E%3C%2Fscript%3E%3C%2Fbody%3E%3C%2Fhtml%3E";

const char* effectiveStartUrl(const char* url) { return (url == nullptr || *url == '\0') ? DefaultStartUrl : url; }

bool isDataUrl(const char* url) {
    // The length leaves out the prefix's terminator, so document text may follow; a shorter URL
    // mismatches at its own end.
    return url != nullptr && std::strncmp(url, DataUrlPrefix, sizeof DataUrlPrefix - 1) == 0;
}

std::string decodeDataUrlText(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%' || p[1] == '\0' || p[2] == '\0') {
            out.push_back(*p);
            continue;
        }
        // The scan itself, so that its corners (leading blanks, a sign, a "0x"
        // prefix) behave exactly as the C library's.
        unsigned int value = 0;
        if (std::sscanf(p + 1, "%02x", &value) == 1) {
            out.push_back(static_cast<char>(value & 0xFF));
        } else {
            out.push_back('%');
        }
        // Both bytes are consumed even when the scan used one or none: "%4G" gives the single byte
        // 4, "%zz" gives just "%".
        p += 2;
    }
    return out;
}

}  // namespace corvane

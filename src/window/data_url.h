// Start-URL rules of the window hosts: a "data:text/html," URL is shown by
// writing its decoded text into a blank page; any other URL is navigated to.
#pragma once

#include <string>

namespace corvane {

inline constexpr char DataUrlPrefix[] = "data:text/html,";

// The document used when the start URL is null or empty.
extern const char DefaultStartUrl[];

// The URL a host uses: url, or DefaultStartUrl when url is null or empty.
const char* effectiveStartUrl(const char* url);

// True when the first 15 bytes are exactly "data:text/html," (case-sensitive).
bool isDataUrl(const char* url);

// Decodes the text after the prefix: "%" followed by at least two more bytes
// consumes them and yields what a "%02x" scan reads from them (one or two hex
// digits, either case), or "%" itself when the scan reads nothing; a "%" with
// fewer than two bytes after it and every other byte are copied; "+" stays.
std::string decodeDataUrlText(const char* textAfterPrefix);

}  // namespace corvane

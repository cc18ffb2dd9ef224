/*
 * Splits a raw header line into a lower-cased name and a trimmed value, and recognises status
 * lines.
 */
#include "net/header_field.h"

#include <cctype>

namespace corvane {

std::optional<HeaderField> parseHeaderField(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Only the first colon splits, so the value may contain more: "ETag: a:b" gives "etag" and
    // "a:b".
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    HeaderField field;
    field.name = line.substr(0, colon);
    for (char& c : field.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t start = line.find_first_not_of(" \t", colon + 1);
    // A value that is missing or all blanks stays empty, and the field still counts.
    if (start != std::string::npos) field.value = line.substr(start);
    while (!field.value.empty() && (field.value.back() == ' ' || field.value.back() == '\t')) field.value.pop_back();
    return field;
}

bool isStatusLine(const std::string& line) { return line.compare(0, 5, "HTTP/") == 0; }

}  // namespace corvane

// One header line as a server sends it, in a response or in a part of a
// multipart/byteranges body: "Name: value".
#pragma once

#include <optional>
#include <string>

namespace corvane {

struct HeaderField {
    std::string name;   // lower case: HTTP compares field names without regard to case
    std::string value;  // without the blanks around it
};

// The field on the line, its line break dropped first; nothing for a line
// without a colon (a status line, the blank line after the headers).
std::optional<HeaderField> parseHeaderField(std::string line);

// Whether the line starts a response ("HTTP/1.1 206 ..."): every redirect and
// interim answer brings one, and the fields before it are not the last answer's.
bool isStatusLine(const std::string& line);

}  // namespace corvane

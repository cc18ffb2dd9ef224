// Which release file names the updater could not install as they stand, and how
// a name is shown in a message.
#pragma once

#include <cstddef>
#include <string>

namespace corvane::tools {

// Why one element of a release path cannot go into a manifest: a control
// character (XML 1.0 has no way to carry it), a backslash (the updater reads it as
// a separator), bytes that are not UTF-8 or a character XML 1.0 does not allow.
// Empty when the name is fine. Never throws (apart from allocation).
std::string nameProblem(const std::string& name);

// The name as Windows compares names within one folder: every character upper
// case (the C.UTF-8 locale's mapping; ASCII only where that locale is missing).
// Two names with the same folded form are one file on Windows. Never throws
// (apart from allocation). Expects valid UTF-8 (nameProblem is empty).
std::string windowsFoldedName(const std::string& name);

// The number of UTF-16 units of a UTF-8 text: the length Windows counts against
// its path limit. Expects valid UTF-8.
std::size_t utf16Length(const std::string& text);

// The name with every byte that would garble a terminal line written as \xNN.
std::string printableName(const std::string& name);

}  // namespace corvane::tools

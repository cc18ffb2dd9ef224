// How the manifest's narrow names reach the wide Windows calls: read in the
// ANSI code page and converted once to UTF-16, never through a UTF-8 or
// Latin-1 step on the way.
#pragma once

#include <string>

namespace corvane::platform {

// One name (or relative path) in the ANSI code page, as UTF-16.
std::wstring wideFromAnsi(const std::string& text);

// A path relative to the current directory, as the wide calls take it: the
// name itself while it is short, and the \\?\ form of the whole path (the
// current directory's, "/" turned into "\" and "." elements dropped) when it
// would pass the classic limit.
std::wstring widePath(const std::string& path);

}  // namespace corvane::platform

// Writing a file so that readers see the old content or the new, never a part.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::tools {

// Writes the content to a temporary file beside the target (".NAME.tmp-XXXXXX"),
// flushes it to disk, gives it the usual permissions (0666 less the umask, so a
// web server can read it) and renames it over the target. Throws
// std::system_error naming the step on any failure; the temporary file is then
// removed and the target left as it was.
void writeFileAtomically(const std::filesystem::path& target, const std::string& content);

// True for the name of a temporary file writeFileAtomically may have left for
// this target after a crash.
bool isTemporaryNameOf(const std::string& fileName, const std::filesystem::path& target);

}  // namespace corvane::tools

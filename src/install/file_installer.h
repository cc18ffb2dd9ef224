// Puts one downloaded file in place: redirects the reserved name, moves an
// existing file aside (so a file in use can still be replaced), writes the body.
#pragma once

#include <memory>
#include <string>

namespace corvane {

// path: the DownloadSet key (forward-slash form). Ownership of body passes here;
// it is released after writing. Throws std::filesystem::filesystem_error("exists")
// when the existence test fails for a reason other than a missing path; every
// other failure (rename, remove, open, write) is absorbed, and the next run's
// verification sees the file differ.
void installFile(std::string path, std::unique_ptr<std::string> body);

}  // namespace corvane

// Puts one downloaded file in place: redirects the reserved name, moves an
// existing file aside (so a file in use can still be replaced), writes the body
// or renames its spool file into place.
#pragma once

#include <memory>
#include <string>

#include "net/http_request.h"

namespace corvane {

// path: the DownloadSet key (forward-slash form). Ownership of the body passes
// here; it is released after installing. Throws
// std::filesystem::filesystem_error("exists") when the existence test fails for
// a reason other than a missing path; every other failure (rename, remove, open,
// write) is absorbed, and the next run's verification sees the file differ.
// Nothing is done for a path whose folder a link leads out of the install
// folder, and a link at the path itself is replaced, never written through.
void installFile(std::string path, BodyResult body);
void installFile(std::string path, std::unique_ptr<std::string> body);

}  // namespace corvane

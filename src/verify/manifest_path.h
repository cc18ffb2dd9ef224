// How a manifest path becomes a download key, a URL and a local file name, and
// which paths are refused because they would leave the install folder.
#pragma once

#include <string>

namespace corvane {

// True when the path may be used: not absolute, no drive or root, no ".."
// element with either separator. Unsafe entries are skipped entirely.
bool isSafeManifestPath(const std::string& path);

// The DownloadSet key: every backslash replaced by "/".
std::string toForwardSlashPath(const std::string& path);

// The name handed to local file operations. On Linux backslashes are separators
// too, so a manifest written with backslashes means the same files on both
// platforms; on Windows the path is used as it stands.
std::string toLocalPath(const std::string& path);

// The URL of a forward-slash path: BaseUrl followed by the path, every byte that
// may not stand in a URL path percent-encoded (allowed: A-Z a-z 0-9 - . _ ~ ! $ &
// ' ( ) * , = : @ /). "+" and ";" are encoded too: several object stores read
// them as a space and as the start of path parameters.
std::string buildFileUrl(const std::string& baseUrl, const std::string& forwardSlashPath);

}  // namespace corvane

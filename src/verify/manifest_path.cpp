/*
 * Screens manifest paths and rewrites the accepted ones for local use and for download. The
 * conversions check nothing themselves, so isSafeManifestPath has to come first, and buildFileUrl
 * needs the result of toForwardSlashPath, since it would encode a backslash as %5C.
 */
#include "verify/manifest_path.h"

#include <algorithm>

namespace corvane {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// "%" is not in the set, so a name that already holds "%20" is sent as "%2520" and still means the
// same file.
bool isUrlPathByte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
        case '(': case ')': case '*': case ',': case '=': case ':':
        case '@': case '/':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool isSafeManifestPath(const std::string& path) {
    if (!path.empty() && isSeparator(path[0])) return false;  // root, UNC
    // A drive: "C:" at the start (also drive-relative "C:name").
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        // Compares whole elements: "a\..\b" is refused, while "a/..b" passes.
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

std::string toForwardSlashPath(const std::string& path) {
    std::string result = path;
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

std::string toLocalPath(const std::string& path) {
#ifdef _WIN32
    return path;
#else
    return toForwardSlashPath(path);
#endif
}

std::string buildFileUrl(const std::string& baseUrl, const std::string& forwardSlashPath) {
    static const char hex[] = "0123456789ABCDEF";
    std::string url = baseUrl;
    url.reserve(baseUrl.size() + forwardSlashPath.size());
    // Unsigned, so that bytes from 0x80 up give valid indexes into hex: the bytes C3 A9 become
    // "%C3%A9".
    for (unsigned char c : forwardSlashPath) {
        if (isUrlPathByte(c)) {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(hex[c >> 4]);
            url.push_back(hex[c & 15]);
        }
    }
    return url;
}

}  // namespace corvane

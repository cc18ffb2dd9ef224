/*
 * Decides which manifest paths may be used and turns them into download keys, local names and
 * URLs. The safety check has the platform read the path's bytes as a local name and then judges
 * that name element by element, not the raw bytes. On Windows toLocalPath uses the same reading,
 * so the name that was checked is the one file operations get. Comparisons fold ASCII case on
 * Windows only, and the safety check applies windowsNameProblem only there.
 */
#include "files/manifest_path.h"

#include <cstring>
#include <optional>

#include "platform/platform.h"

namespace corvane {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The percent sign is not accepted, so a name holding "%20" is sent as "%2520" and does not decode
// to a space.
bool isUrlPathByte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case ',':
        case '=':
        case ':':
        case '@':
        case '/':
            return true;
        default:
            return false;
    }
}

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The part of an element Windows compares with the device names: up to the
// first dot, trailing spaces dropped ("nul .txt" opens NUL too).
std::string deviceStem(const std::string& element) {
    // Without a dot, find gives npos and substr takes the whole element. "nul .txt" becomes "nul "
    // here, then "nul", then "NUL".
    std::string stem = element.substr(0, element.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = asciiUpper(c);
    return stem;
}

// Compares exactly, so it relies on deviceStem having put the stem in upper case.
bool isDeviceName(const std::string& stem) {
    for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (stem == name) return true;
    }
    // Plain "COM" has no number and is an ordinary name. "COM10" leaves "10", two bytes that match
    // neither a digit nor a superscript, so it passes too.
    if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
    const std::string number = stem.substr(3);
    // A digit, or the superscripts one to three, in the ANSI code page (one byte)
    // or in UTF-8 (two).
    if (number.size() == 1) {
        // Read as unsigned because a plain char may be negative and would then never equal 0xB9.
        const unsigned char c = static_cast<unsigned char>(number[0]);
        return (c >= '0' && c <= '9') || c == 0xB9 || c == 0xB2 || c == 0xB3;
    }
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

std::string windowsNameProblem(const std::string& element) {
    for (unsigned char c : element) {
        // This also catches a zero byte, for which strchr below would find the list's own
        // terminator and report a match.
        if (c < 0x20) return "a control character, which Windows does not allow in a file name";
        if (std::strchr("<>:\"|?*", c) != nullptr) {
            return std::string("the character '") + static_cast<char>(c) +
                   "', which Windows does not allow in a file name";
        }
    }
    // The elements "." and ".." end with a dot, so they are reported here as well.
    if (!element.empty() && (element.back() == '.' || element.back() == ' ')) {
        return "a trailing dot or space, which Windows drops, so the name would meet another";
    }
    if (isDeviceName(deviceStem(element))) return "a name Windows reserves for a device";
    return {};
}

namespace {

// Looks at the start for a root or drive, then walks the elements between separators of either
// kind. Empty elements, as in "a//b", pass.
bool isSafeLocalName(const std::string& path) {
    if (!path.empty() && isSeparator(path[0])) return false;  // root, UNC
    // A drive: "C:" at the start (also drive-relative "C:name").
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        return false;
    }
    std::size_t start = 0;
    // With <= the empty element after a trailing separator is visited too; start then equals the
    // size, which compare still allows.
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        // Only an element of exactly two dots is refused here: "a/../b" fails, while "..a" gets
        // past this test.
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
#ifdef _WIN32
        if (end > start && !windowsNameProblem(path.substr(start, end - start)).empty()) return false;
#endif
        start = end + 1;
    }
    return true;
}

}  // namespace

bool isSafeManifestPath(const std::string& path) {
    const std::optional<std::string> name = platform::localNameOf(path);
    return name && isSafeLocalName(*name);
}

namespace {

// Both pointers must have length bytes behind them; the callers compare sizes before they call.
bool sameBytes(const char* a, const char* b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
#ifdef _WIN32
        const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
#else
        if (a[i] != b[i]) return false;
#endif
    }
    return true;
}

}  // namespace

bool sameLocalName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

bool endsWithLocalName(const std::string& name, const std::string& suffix) {
    // The size test runs first, so the subtraction below cannot wrap around.
    return name.size() > suffix.size() &&
           sameBytes(name.data() + name.size() - suffix.size(), suffix.data(), suffix.size());
}

std::string localNameKey(const std::string& name) {
#ifdef _WIN32
    std::string key = name;
    for (char& c : key) c = asciiUpper(c);
    return key;
#else
    return name;
#endif
}

std::string toForwardSlashPath(const std::string& path) { return platform::withForwardSlashes(path); }

std::string toLocalPath(const std::string& path) {
#ifdef _WIN32
    return platform::localNameOf(path).value_or(std::string());
#else
    return toForwardSlashPath(path);
#endif
}

LocalEntry splitLocalPath(const std::string& localPath) {
#ifdef _WIN32
    const std::size_t last = localPath.find_last_of("/\\");
#else
    const std::size_t last = localPath.rfind('/');
#endif
    if (last == std::string::npos) return {{}, localPath};
    // "a/b/c.txt" gives "a/b" and "c.txt"; a path ending in a separator gives an empty name.
    return {localPath.substr(0, last), localPath.substr(last + 1)};
}

// The path is appended directly, with no separator put in between, so baseUrl has to bring its own
// trailing slash.
std::string buildFileUrl(const std::string& baseUrl, const std::string& forwardSlashPath) {
    static const char hex[] = "0123456789ABCDEF";
    std::string url = baseUrl;
    url.reserve(baseUrl.size() + forwardSlashPath.size());
    // Unsigned, so that c >> 4 stays within the sixteen hex digits: byte 0xC3 splits into 12 and 3
    // and becomes "%C3".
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

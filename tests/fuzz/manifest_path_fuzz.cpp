// Manifest paths. A path is kept or skipped by the containment rule
// (skipped: absolute, a drive or a root, a ".." element with either separator);
// a kept path, resolved lexically against an install folder with both "/" and
// "\" as separators, never leaves that folder; the download key has no
// backslash; and the URL holds only bytes allowed in a URL path, from which the
// key decodes back unchanged.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "files/manifest_path.h"

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string> elements(const std::string& path) {
    std::vector<std::string> parts(1);
    for (char c : path) {
        if (isSeparator(c)) {
            parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    return parts;
}

// The rule, written out from its wording rather than from the code.
bool expectedKept(const std::string& path) {
    if (!path.empty() && isSeparator(path[0])) return false;
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return false;
    for (const std::string& part : elements(path))
        if (part == "..") return false;
    return true;
}

// The install folder's elements followed by the path's, "." and empty elements
// dropped and ".." going up: the path stays inside when the folder's elements
// are still all there and in place.
bool staysInside(const std::vector<std::string>& folder, const std::string& path) {
    std::vector<std::string> stack = folder;
    for (const std::string& part : elements(path)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (stack.empty()) return false;
            stack.pop_back();
            if (stack.size() < folder.size()) return false;
            continue;
        }
        stack.push_back(part);
    }
    return stack.size() >= folder.size();
}

bool isAllowedUrlByte(unsigned char c) {
    if (std::isalnum(c) && c < 0x80) return true;
    return std::string("-._~!$&'()*,=:@/").find(static_cast<char>(c)) != std::string::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // the encoder writes upper-case digits only
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const bool kept = corvane::isSafeManifestPath(path);
    FUZZ_CHECK(kept == expectedKept(path));
    if (!kept) return 0;

    FUZZ_CHECK(staysInside({"srv", "games", "corvane"}, path));
    // The same through the standard library, as local file operations see it.
    const std::filesystem::path folder("/srv/games/corvane");
    const std::filesystem::path resolved = (folder / corvane::toLocalPath(path)).lexically_normal();
    const std::filesystem::path relative = resolved.lexically_relative(folder);
    FUZZ_CHECK(!relative.empty());
    FUZZ_CHECK(relative.begin() == relative.end() || *relative.begin() != "..");

    const std::string key = corvane::toForwardSlashPath(path);
    FUZZ_CHECK(key.size() == path.size());
    FUZZ_CHECK(key.find('\\') == std::string::npos);

    const std::string base = "http://127.0.0.1:47613/production/";
    const std::string url = corvane::buildFileUrl(base, key);
    FUZZ_CHECK(url.compare(0, base.size(), base) == 0);
    std::string decoded;
    for (std::size_t i = base.size(); i < url.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (c == '%') {
            FUZZ_CHECK(i + 2 < url.size());
            const int high = hexValue(url[i + 1]);
            const int low = hexValue(url[i + 2]);
            FUZZ_CHECK(high >= 0 && low >= 0);
            const unsigned char byte = static_cast<unsigned char>(high * 16 + low);
            FUZZ_CHECK(!isAllowedUrlByte(byte));  // nothing is encoded that need not be
            decoded.push_back(static_cast<char>(byte));
            i += 2;
        } else {
            FUZZ_CHECK(isAllowedUrlByte(c));
            decoded.push_back(static_cast<char>(c));
        }
    }
    FUZZ_CHECK(decoded == key);
    return 0;
}

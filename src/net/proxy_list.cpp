/*
 * Splits the settings texts into entries and tells which proxy serves a URL's scheme and whether
 * its host is excepted. urlHostOf yields the scheme and host in lower case; the other two
 * functions take those parts, and proxyForScheme and bypassesProxy compare the scheme as given, so
 * it must already be lower case. No state is kept between calls.
 */
#include "net/proxy_list.h"

#include <cctype>
#include <vector>

namespace corvane {
namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A run of separators makes no empty entry: "a:1;; b:2" gives "a:1" and "b:2".
std::vector<std::string> entriesOf(const std::string& list) {
    std::vector<std::string> entries;
    std::string entry;
    for (const char c : list) {
        if (c == ';' || std::isspace(static_cast<unsigned char>(c))) {
            if (!entry.empty()) entries.push_back(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    if (!entry.empty()) entries.push_back(entry);
    return entries;
}

// '*' matches any run, everything else itself; both already lower case.
bool matchesPattern(const std::string& pattern, const std::string& text) {
    // On a mismatch the last '*' takes one more character and matching resumes behind it. "*ab" on
    // "aab": the first 'a' matches, 'b' fails on the second, so the star takes one character and
    // "ab" then fits.
    std::size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// "host:port" as a proxy URL; an entry that already names its scheme keeps it.
std::string asProxyUrl(const std::string& address, const char* scheme) {
    if (address.find("://") != std::string::npos) return address;
    return std::string(scheme) + "://" + address;
}

}  // namespace

std::optional<std::string> proxyForScheme(const std::string& list, const std::string& scheme) {
    std::optional<std::string> forAll;
    std::optional<std::string> socks;
    for (const std::string& entry : entriesOf(list)) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            if (!forAll) forAll = asProxyUrl(entry, "http");
            continue;
        }
        const std::string name = lower(entry.substr(0, equals));
        const std::string address = entry.substr(equals + 1);
        if (address.empty()) continue;
        // The "http" prefix is how the proxy itself is spoken to, so an "https=" entry gets it
        // too.
        if (name == scheme) return asProxyUrl(address, "http");
        if (name == "socks" && !socks) socks = asProxyUrl(address, "socks4");
    }
    if (forAll) return forAll;
    return socks;
}

bool bypassesProxy(const std::string& exceptions, const std::string& scheme, const std::string& host) {
    const std::string name = lower(host);
    for (std::string entry : entriesOf(exceptions)) {
        entry = lower(entry);
        if (entry == "<local>") {
            if (name.find('.') == std::string::npos) return true;
            continue;
        }
        const std::size_t schemeEnd = entry.find("://");
        if (schemeEnd != std::string::npos) {
            if (entry.substr(0, schemeEnd) != scheme) continue;
            entry = entry.substr(schemeEnd + 3);
        }
        if (matchesPattern(entry, name)) return true;
    }
    return false;
}

UrlHost urlHostOf(const std::string& url) {
    UrlHost parts;
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return parts;
    parts.scheme = lower(url.substr(0, schemeEnd));
    std::size_t start = schemeEnd + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Cut from the authority alone, since a path may hold an '@' as well.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    // An IPv6 address has colons of its own: "[::1]:8080" gives "[::1]", where the cut at the
    // first colon below would leave "[".
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        parts.host = lower(authority.substr(0, close == std::string::npos ? std::string::npos : close + 1));
        return parts;
    }
    parts.host = lower(authority.substr(0, authority.find(':')));
    return parts;
}

}  // namespace corvane

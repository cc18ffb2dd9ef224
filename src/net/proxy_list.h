// The proxy settings texts Windows keeps for a user (the manual proxy, its
// exceptions, and what an automatic configuration gives), read without any
// system call so that every case is checked on both platforms.
#pragma once

#include <optional>
#include <string>

namespace corvane {

// The proxy for a URL with the scheme ("http" or "https") from a proxy list:
// "host:port" for every scheme, or "http=host:port;https=host:port" per scheme
// (entries separated by ';' or white space). The first entry that serves the
// scheme, as "http://host:port" (a SOCKS entry, "socks=host:port", serves
// every scheme that has no entry of its own, as "socks4://host:port"); nothing
// when none does. Never throws but for allocation.
std::optional<std::string> proxyForScheme(const std::string& list, const std::string& scheme);

// Whether the host is on the exceptions list: entries separated by ';' or
// white space, '*' matching any run of characters, compared without case;
// "<local>" matches every host name without a dot. An entry may carry a scheme
// ("https://*.example.org") that must then match. Never throws but for
// allocation.
bool bypassesProxy(const std::string& exceptions, const std::string& scheme, const std::string& host);

// The scheme and host of a URL ("https", "updates.example.org"), lower case;
// empty texts when it has none.
struct UrlHost {
    std::string scheme;
    std::string host;
};
UrlHost urlHostOf(const std::string& url);

}  // namespace corvane

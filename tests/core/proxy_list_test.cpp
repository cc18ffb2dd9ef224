/*
 * Runs tables of literal texts through the parsing behind the choice of a proxy. One function
 * picks the proxy for a scheme from a list, one decides whether a host is excepted from it, and
 * one splits a URL into the scheme and host that such a decision needs.
 */
#include <gtest/gtest.h>

#include "net/proxy_list.h"

namespace corvane {
namespace {

TEST(ProxyList, ProxyForEachScheme) {
    struct Case {
        const char* list;
        const char* scheme;
        // No value means a direct connection, both when nothing fits and when the entry is empty,
        // as in "https=".
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
        {"proxy.corp:8080", "http", "http://proxy.corp:8080"},
        {"http=web.corp:80;https=secure.corp:443", "https", "http://secure.corp:443"},
        {"http=web.corp:80;https=secure.corp:443", "http", "http://web.corp:80"},
        {"HTTP=web.corp:80", "http", "http://web.corp:80"},
        {"http=web.corp:80", "https", std::nullopt},  // the other scheme goes direct
        {"ftp=f.corp:21 socks=s.corp:1080", "https", "socks4://s.corp:1080"},
        {"https=first.corp:1;https=second.corp:2", "https", "http://first.corp:1"},
        {"a.corp:1; b.corp:2", "http", "http://a.corp:1"},  // a script's list: the first
        {"http://explicit.corp:3128", "https", "http://explicit.corp:3128"},
        {"https=", "https", std::nullopt},
        {"", "https", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(proxyForScheme(c.list, c.scheme), c.proxy) << c.list << " for " << c.scheme;
}

TEST(ProxyList, Exceptions) {
    struct Case {
        const char* exceptions;
        const char* scheme;
        const char* host;
        bool bypassed;
    };
    const Case cases[] = {
        {"<local>", "https", "intranet", true},
        {"<local>", "https", "updates.example.org", false},
        {"*.example.org", "https", "updates.example.org", true},
        {"*.EXAMPLE.org", "https", "Updates.Example.ORG", true},
        {"*.example.org", "https", "example.org", false},
        {"10.*;192.168.*", "http", "192.168.1.20", true},
        {"10.*;192.168.*", "http", "110.1.2.3", false},
        {"https://*.example.org", "http", "updates.example.org", false},
        {"https://*.example.org", "https", "updates.example.org", true},
        {"updates.*.org  cdn.example.com", "https", "cdn.example.com", true},
        {"", "https", "updates.example.org", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bypassesProxy(c.exceptions, c.scheme, c.host), c.bypassed) << c.exceptions << " / " << c.host;
}

// User, password, port, path, query and fragment are all cut away, and what remains is in lower
// case. The colons inside [::1] do not start a port, and the brackets stay. Text without "://"
// gives two empty strings.
TEST(ProxyList, UrlHost) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
    };
    const Case cases[] = {
        {"https://updates.example.org/production/list.xml", "https", "updates.example.org"},
        {"HTTP://User:pw@Host.Example:8080/a?b#c", "http", "host.example"},
        {"http://127.0.0.1:20000", "http", "127.0.0.1"},
        {"http://[::1]:80/x", "http", "[::1]"},
        {"no scheme", "", ""},
    };
    for (const Case& c : cases) {
        const UrlHost parts = urlHostOf(c.url);
        EXPECT_EQ(parts.scheme, c.scheme) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
    }
}

}  // namespace
}  // namespace corvane

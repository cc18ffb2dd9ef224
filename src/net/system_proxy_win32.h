// The current user's proxy for a URL as Windows settles it (see
// proxy_choice_win32.cpp), apart from the build setting that decides whether
// requests use it, so that it can be checked on its own.
#pragma once

#include <optional>
#include <string>

namespace corvane {

// "http://host:port" (or "socks4://host:port"), or nothing for a direct
// connection, also when the settings cannot be read. Throws only
// std::bad_alloc.
std::optional<std::string> systemProxyFor(const std::string& url);

}  // namespace corvane

// The settings every request of the updater goes out with, for requests made
// outside http_request.cpp (the patch's range requests). Kept apart from
// http_request.h so that its users need not see libcurl's headers (on Windows
// they bring winsock2.h, which must come before windows.h).
#pragma once

#include <curl/curl.h>

#include <string>

namespace corvane {

// URL, GET, agent, redirects within http and https, no proxy, shared TLS
// sessions and name lookups, the server's certificate checked; the caller sets
// its own callbacks and limits. Never throws.
void applyBaseRequestSettings(CURL* curl, const std::string& url);

}  // namespace corvane

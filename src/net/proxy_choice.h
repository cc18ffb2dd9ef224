// Which proxy, if any, a request goes through. A build sets this once with
// UPDATER_SYSTEM_PROXY:
//
// - OFF (the default): every request goes direct, and proxies named in the
//   environment are ignored. A proxy the player's account names could read and
//   change what an elevated program is about to install from a plain-http,
//   unsigned channel.
// - ON: the system's proxy settings. On Linux libcurl's reading of http_proxy,
//   https_proxy (or HTTPS_PROXY), all_proxy and no_proxy. On Windows the
//   current user's settings as WinHTTP reads them, once per host: automatic
//   detection and an automatic configuration script when set, else the manual
//   proxy and its exceptions, else direct; a proxy that asks for Negotiate or
//   NTLM gets the current user's credentials through SSPI.
#pragma once

#include <curl/curl.h>

#include <string>

namespace corvane {

// Sets the transfer's proxy options for the URL. Never throws: when the
// system's settings cannot be read, the request goes direct.
void chooseProxy(CURL* curl, const std::string& url) noexcept;

}  // namespace corvane

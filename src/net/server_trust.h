// Whether a TLS server is one the system trusts for the host named in the URL,
// decided by the program itself before a request is sent.
//
// On Linux libcurl's OpenSSL backend verifies the chain against the system's
// roots and the host name; the program only reads those roots once per process
// for every connection. On Windows libcurl's
// Schannel backend leaves the check to Schannel's automatic validation, which
// some TLS layers (Wine's among them) skip; the program then checks the server's
// chain with the system's own chain engine and SSL policy on every request.
#pragma once

#include <curl/curl.h>

namespace corvane {

// Makes `curl` check, before each request it sends over https (every redirect
// hop included), that the server's certificate chain leads to a root of the
// system's store, is valid now, is meant for server authentication and names the
// URL's host; otherwise the request fails before a byte is sent or received.
// Never throws.
void requireTrustedServer(CURL* curl) noexcept;

// Makes `curl` trust the authorities in the PEM file `file` instead of the
// system's roots (the end-to-end tests' throw-away authority). Never throws.
void trustOnlyAuthorityFile(CURL* curl, const char* file) noexcept;

}  // namespace corvane

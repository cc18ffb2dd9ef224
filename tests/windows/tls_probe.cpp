// Requests one URL through the request layer, as the manifest and as a file,
// and prints what came back. With --trust, the given DER certificate is first
// added to the current user's root store, so a chain that ends in it counts as
// trusted (the prefix is a throw-away one). With --resume, the URL is instead
// requested twice as a spooled file of the given MD5 (the server cuts the
// first answer), and what each attempt left is printed. With --protocol, the
// URL is requested as a file and the protocol its answer came over is printed,
// with whether this build's libcurl can speak HTTP/2 at all.
// Run under Wine by tls_wine.py.
//   tls_probe.exe [--trust CA.der] URL
//   tls_probe.exe [--trust CA.der] --resume MD5 URL
//   tls_probe.exe [--trust CA.der] --protocol URL
#include <curl/curl.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "net/http_request.h"

namespace {

bool trust(const char* derFile) {
    std::ifstream in(derFile, std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (der.empty()) return false;
    return CertAddEncodedCertificateToSystemStoreW(L"Root", reinterpret_cast<const BYTE*>(der.data()),
                                                   static_cast<DWORD>(der.size())) != FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    int next = 1;
    if (argc > 2 && std::string(argv[1]) == "--trust") {
        if (!trust(argv[2])) {
            std::printf("trust failed %lu\n", GetLastError());
            return 2;
        }
        next = 3;
    }
    if (next + 2 < argc && std::string(argv[next]) == "--resume") {
        const std::string spool = "resumed.bin.corvane-part";
        const corvane::ExpectedDigest expected = corvane::ExpectedDigest::fromManifest(argv[next + 1], {});
        for (const char* attempt : {"first", "second"}) {
            corvane::BodyFuture file = corvane::startFileRequest(argv[next + 2], 30000, {}, spool, expected);
            corvane::BodyResult body = corvane::take(file);
            std::ifstream kept(spool, std::ios::binary | std::ios::ate);
            std::printf("%s body=%d spool=%lld\n", attempt, body.hasBody() ? 1 : 0,
                        kept ? static_cast<long long>(kept.tellg()) : -1LL);
            if (body.hasBody()) body.releaseSpool()->release();  // left for the script to read
        }
        std::fflush(stdout);
        return 0;
    }
    if (next + 1 < argc && std::string(argv[next]) == "--protocol") {
        corvane::BodyFuture file = corvane::startFileRequest(argv[next + 1], 30000);
        corvane::BodyResult body = corvane::take(file);
        const corvane::Protocol protocol = body.outcome().protocol;
        const bool http2 = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
        std::printf("http2=%d file body=%d protocol=%s\n", http2 ? 1 : 0, body.hasBody() ? 1 : 0,
                    protocol == corvane::Protocol::multiplexed  ? "multiplexed"
                    : protocol == corvane::Protocol::oneAtATime ? "one at a time"
                                                                : "none");
        std::fflush(stdout);
        return 0;
    }
    if (next >= argc) return 2;
    const std::string url = argv[next];
    corvane::ResponseFuture manifest = corvane::startManifestRequest(url);
    const corvane::Response response = corvane::take(manifest);
    std::printf("manifest status=%d failed=%d body=%zu\n", static_cast<int>(response.statusCode),
                response.transferFailed ? 1 : 0, response.body.size());
    corvane::BodyFuture file = corvane::startFileRequest(url, 30000);
    corvane::BodyResult body = corvane::take(file);
    std::printf("file body=%d\n", body.hasBody() ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

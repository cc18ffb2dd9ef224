// The server's chain is taken from the Schannel context of the connection the
// request is about to use (a reused connection has it too) and checked with
// CertGetCertificateChain and the SSL chain policy for the URL's host.
#define SECURITY_WIN32
#include "net/server_trust.h"

#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>

#include <memory>
#include <string>

namespace corvane {
namespace {

struct CertificateRelease {
    void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
struct ChainRelease {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
struct UrlRelease {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextRelease {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, TextRelease>;

struct Target {
    bool https = false;
    std::wstring host;
};

// The scheme and host of the URL the request is about to be sent to (the
// current redirect hop). An unreadable URL gives an https target without host,
// which no certificate names.
Target currentTarget(CURL* curl) {
    Target target;
    target.https = true;
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr) return target;
    std::unique_ptr<CURLU, UrlRelease> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, effective, 0) != CURLUE_OK) return target;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return target;
    CurlText schemeText(scheme);
    target.https = std::string(schemeText.get()) != "http";
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return target;
    CurlText hostText(host);
    std::string name(hostText.get());
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    const int units =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (units <= 0) return target;
    target.host.resize(static_cast<std::size_t>(units));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), &target.host[0],
                        units);
    return target;
}

bool chainIsTrustedFor(const CERT_CONTEXT* leaf, const std::wstring& host) {
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    char* usages[] = {serverAuth};
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    const CERT_CHAIN_CONTEXT* built = nullptr;
    // The certificates the server sent (its store) serve as intermediates; the
    // roots are the system's. Revocation is left to Schannel, as libcurl asks it:
    // an offline revocation server must not stop an update here.
    if (!CertGetCertificateChain(nullptr, leaf, nullptr, leaf->hCertStore, &parameters, 0, nullptr, &built)) {
        return false;
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainRelease> chain(built);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) return false;
    return status.dwError == 0;
}

// libcurl's pre-request callback: runs once a connection is made or reused,
// before the request is sent.
int checkServerBeforeRequest(void* handle, char*, char*, int, int) noexcept {
    CURL* curl = static_cast<CURL*>(handle);
    const Target target = currentTarget(curl);
    if (!target.https) return CURL_PREREQFUNC_OK;
    if (target.host.empty()) return CURL_PREREQFUNC_ABORT;
    curl_tlssessioninfo* session = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
        session->backend != CURLSSLBACKEND_SCHANNEL || session->internals == nullptr) {
        return CURL_PREREQFUNC_ABORT;
    }
    const CERT_CONTEXT* leaf = nullptr;
    if (QueryContextAttributesW(static_cast<CtxtHandle*>(session->internals), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) !=
            SEC_E_OK ||
        leaf == nullptr) {
        return CURL_PREREQFUNC_ABORT;
    }
    std::unique_ptr<const CERT_CONTEXT, CertificateRelease> certificate(leaf);
    return chainIsTrustedFor(certificate.get(), target.host) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

void requireTrustedServer(CURL* curl) noexcept {
    // Schannel fails a connection whose revocation it cannot check (an offline
    // or unreachable revocation server) unless told to do its best; a
    // certificate it finds revoked still fails the connection.
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, checkServerBeforeRequest);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, curl);
}

void trustOnlyAuthorityFile(CURL* curl, const char* file) noexcept { curl_easy_setopt(curl, CURLOPT_CAINFO, file); }

}  // namespace corvane

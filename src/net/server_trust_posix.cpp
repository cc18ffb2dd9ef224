// OpenSSL under libcurl verifies the peer and the host name itself. What the
// program adds is where the roots come from: libcurl reads the system's bundle
// (some 150 certificates) again for every connection it makes, and each
// transfer thread makes its own; read at once by eight threads, that parse
// took about 40 % of a cold run of 5,000 small files over HTTP/2 (OpenSSL's
// decoders serialise on a lock). The roots are read once per process and every
// connection's TLS context shares that one store, the check unchanged.
#include "net/server_trust.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <mutex>
#include <string>

namespace corvane {
namespace {

// The roots of one bundle file (and the hashed folder libcurl would also look
// in), read on first use and kept until the process ends: connections made
// while it exits may still need them. A file that cannot be read leaves the
// store empty, and every connection that needs it fails verification.
X509_STORE* sharedStore(const std::string& bundle, const char* folder) {
    static std::mutex lock;
    static auto* stores = new std::map<std::string, X509_STORE*>();  // never freed, see above
    std::lock_guard<std::mutex> guard(lock);
    X509_STORE*& store = (*stores)[bundle];
    if (store != nullptr) return store;
    store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    if (!bundle.empty()) X509_STORE_load_file(store, bundle.c_str());
    if (folder != nullptr) X509_STORE_load_path(store, folder);
    // As libcurl sets it on a store of its own: an intermediate in the bundle
    // is an anchor too.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

struct Roots {
    std::string bundle;
    const char* folder;
};

CURLcode useSharedRoots(CURL*, void* context, void* roots) {
    const auto* wanted = static_cast<const Roots*>(roots);
    X509_STORE* store = sharedStore(wanted->bundle, wanted->folder);
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), store);
    return CURLE_OK;
}

// libcurl is left nothing to read itself; the context function then gives
// the connection the shared store. libcurl's own cache of a store is off: it
// is kept per transfer thread under the bundle's name, which is now none for
// every set of roots, and would hand one set's store to another's connection.
void trustRoots(CURL* curl, const Roots& roots) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, useSharedRoots);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<Roots*>(&roots));
}

}  // namespace

void requireTrustedServer(CURL* curl) noexcept {
    // Where this libcurl would look by default: the system's bundle and folder.
    static const Roots* const system = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return new Roots{info->cainfo != nullptr ? info->cainfo : "", info->capath};
    }();
    trustRoots(curl, *system);
}

void trustOnlyAuthorityFile(CURL* curl, const char* file) noexcept {
    static std::mutex lock;
    static auto* known = new std::map<std::string, Roots>();  // never freed: connections point here
    std::lock_guard<std::mutex> guard(lock);
    const Roots& roots = known->emplace(file, Roots{file, nullptr}).first->second;
    trustRoots(curl, roots);
}

}  // namespace corvane

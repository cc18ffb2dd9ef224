// The Windows form: the current user's proxy settings as WinHTTP reads them
// (the same the system's own dialog writes and browsers use), asked for a
// URL in the order Windows applies them: automatic detection and the
// automatic configuration script first, when either is on; when they give no
// answer (no script found, a script that fails), the manual proxy and its
// exceptions; without any of these, a direct connection.
#include "net/proxy_choice.h"

#include <windows.h>
#include <winhttp.h>

#include <map>
#include <memory>
#include <mutex>

#include "net/proxy_list.h"
#include "net/system_proxy_win32.h"

namespace corvane {
namespace {

// Proxy names and URLs are ASCII in practice; UTF-8 keeps anything else whole.
std::string utf8FromWide(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(length - 1));
    return narrow;
}

std::wstring wideFromUtf8(const std::string& text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 1) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

// WinHTTP hands out its texts allocated with GlobalAlloc.
struct GlobalText {
    LPWSTR text = nullptr;
    GlobalText() = default;
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    ~GlobalText() {
        if (text != nullptr) GlobalFree(text);
    }
    std::string narrow() const { return text == nullptr ? std::string() : utf8FromWide(text); }
};

struct SessionCloser {
    void operator()(void* session) const { WinHttpCloseHandle(session); }
};

// One WinHTTP session for the lookups, made at the first and kept: the
// script it downloads and compiles is cached with it.
HINTERNET lookupSession() {
    static const std::unique_ptr<void, SessionCloser> session(WinHttpOpen(
        L"Corvane Updater", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    return session.get();
}

enum class Verdict { direct, proxy, noAnswer };

// Automatic detection (WPAD over DHCP and DNS) and the configuration script.
// noAnswer when neither is on, or they found nothing usable.
Verdict askAutomatic(const std::string& url, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& user, std::string& proxy) {
    if (!user.fAutoDetect && user.lpszAutoConfigUrl == nullptr) return Verdict::noAnswer;
    const HINTERNET session = lookupSession();
    if (session == nullptr) return Verdict::noAnswer;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (user.fAutoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (user.lpszAutoConfigUrl != nullptr) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = user.lpszAutoConfigUrl;
    }
    // A script on a server that asks who is there gets the user's logon.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO found{};
    const std::wstring wideUrl = wideFromUtf8(url);
    if (!WinHttpGetProxyForUrl(session, wideUrl.c_str(), &options, &found)) return Verdict::noAnswer;
    GlobalText list{found.lpszProxy};
    GlobalText bypass{found.lpszProxyBypass};
    if (found.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || list.text == nullptr) return Verdict::direct;
    const UrlHost target = urlHostOf(url);
    if (bypassesProxy(bypass.narrow(), target.scheme, target.host)) return Verdict::direct;
    // A script's answer lists proxies to try in turn: the first is taken.
    const std::optional<std::string> chosen = proxyForScheme(list.narrow(), target.scheme);
    if (!chosen) return Verdict::direct;
    proxy = *chosen;
    return Verdict::proxy;
}

Verdict askManual(const std::string& url, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& user, std::string& proxy) {
    if (user.lpszProxy == nullptr) return Verdict::direct;
    const UrlHost target = urlHostOf(url);
    const std::string exceptions = user.lpszProxyBypass == nullptr ? std::string() : utf8FromWide(user.lpszProxyBypass);
    if (bypassesProxy(exceptions, target.scheme, target.host)) return Verdict::direct;
    const std::optional<std::string> chosen = proxyForScheme(utf8FromWide(user.lpszProxy), target.scheme);
    if (!chosen) return Verdict::direct;
    proxy = *chosen;
    return Verdict::proxy;
}

}  // namespace

std::optional<std::string> systemProxyFor(const std::string& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) return std::nullopt;
    GlobalText autoConfig{user.lpszAutoConfigUrl};
    GlobalText manual{user.lpszProxy};
    GlobalText exceptions{user.lpszProxyBypass};
    std::string proxy;
    Verdict verdict = askAutomatic(url, user, proxy);
    if (verdict == Verdict::noAnswer) verdict = askManual(url, user, proxy);
    if (verdict != Verdict::proxy) return std::nullopt;
    return proxy;
}

#if UPDATER_SYSTEM_PROXY
namespace {

// A run asks for thousands of files on one host, each request set up on a
// transfer thread: the answer is settled once per scheme and host (as browsers
// do for https, whose paths a proxy script never sees), not once per file.
std::optional<std::string> proxyForHost(const std::string& url) {
    static std::mutex lock;
    static std::map<std::string, std::optional<std::string>> answers;
    const UrlHost target = urlHostOf(url);
    const std::string key = target.scheme + "://" + target.host;
    std::lock_guard<std::mutex> guard(lock);
    const auto known = answers.find(key);
    if (known != answers.end()) return known->second;
    std::optional<std::string> proxy = systemProxyFor(url);
    answers.emplace(key, proxy);
    return proxy;
}

}  // namespace
#endif

void chooseProxy(CURL* curl, const std::string& url) noexcept {
#if UPDATER_SYSTEM_PROXY
    std::optional<std::string> proxy;
    try {
        proxy = proxyForHost(url);
    } catch (...) {
        // No memory for the texts: direct, as without settings.
    }
    // libcurl keeps its own copy of the text.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (!proxy) return;
    // Negotiate (Kerberos) or NTLM with the credentials of the user the
    // updater runs as, through SSPI: the empty name and password ask libcurl
    // for exactly that. No password is stored anywhere. A proxy that asks for
    // Basic is not given one.
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
    curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, ":");
#else
    (void)url;
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
#endif
}

}  // namespace corvane

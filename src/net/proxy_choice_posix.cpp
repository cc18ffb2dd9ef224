// The Linux form: libcurl itself reads the proxy variables of the environment
// for each URL when no proxy is set on the transfer; the empty text sets "none".
#include "net/proxy_choice.h"

namespace corvane {

void chooseProxy(CURL* curl, const std::string&) noexcept {
#if UPDATER_SYSTEM_PROXY
    (void)curl;
#else
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
#endif
}

}  // namespace corvane

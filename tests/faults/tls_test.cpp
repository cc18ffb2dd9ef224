// Transport safety, tested on the request layer directly: TLS verification is
// on (a self-signed server on loopback fails the request, although it answers
// when its certificate is trusted), and a server that goes silent cannot hold
// the manifest request past its bound.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "loopback_server.h"
#include "net/http_request.h"
#include "run/channel/signed_channel.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;

int freeLoopbackPort() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

bool accepts(int port) {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return connected;
}

// openssl s_server with a fresh self-signed certificate for 127.0.0.1, answering
// every GET with a status page (-www).
class SelfSignedServer {
public:
    SelfSignedServer() {
        const std::string dir = folder_.path().string();
        const std::string make =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
            " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
        port_ = freeLoopbackPort();
        const std::string accept = "127.0.0.1:" + std::to_string(port_);
        const std::string cert = dir + "/cert.pem";
        const std::string key = dir + "/key.pem";
        pid_ = fork();
        if (pid_ == 0) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
                   key.c_str(), "-www", "-naccept", "100", static_cast<char*>(nullptr));
            _exit(127);
        }
        ready_ = test::waitFor([&] { return accepts(port_); });
    }
    ~SelfSignedServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string certificate() const { return (folder_.path() / "cert.pem").string(); }

private:
    test::TempDir folder_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// A GET through plain libcurl: the control that shows the server does answer.
long statusWith(const std::string& url, const std::string& trustedCertificate) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CAINFO, trustedCertificate.c_str());
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return status;
}

TEST(TransportSafety, SelfSignedServerFailsBothKindsOfRequest) {
    SelfSignedServer server;
    ASSERT_TRUE(server.ready()) << "openssl could not start a TLS server";
    ASSERT_EQ(statusWith(server.url(), server.certificate()), 200) << "the server must answer when trusted";

    BodyFuture file = startFileRequest(server.url(), 20000);
    EXPECT_FALSE(take(file).hasBody());

    ResponseFuture manifest = startManifestRequest(server.url());
    const Response response = take(manifest);
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_TRUE(response.transferFailed);
    EXPECT_EQ(response.body, "");
}

TEST(TransportSafety, RedirectFromHttpToASelfSignedServerFails) {
    SelfSignedServer tls;
    ASSERT_TRUE(tls.ready());
    test::LoopbackServer plain;
    plain.reply("/moved", test::Reply{302, "", {{"Location", tls.url()}}});
    BodyFuture file = startFileRequest(plain.url("/moved"), 20000);
    EXPECT_FALSE(take(file).hasBody());
}

// The manifest request has no time limit from its caller; a server that sends
// the status line and then nothing must still not hold it past the bound of
// 60 seconds without a byte. (This test takes about a minute.)
TEST(TransportSafety, SilentServerCannotHoldTheManifestRequest) {
    test::LoopbackServer server;
    test::Reply silent{200, std::string(1000, '<')};
    silent.cutAfter = 10;
    silent.stallMs = 75000;  // past the bound; the server's thread ends after it
    server.reply("/list.xml", silent);
    const auto began = std::chrono::steady_clock::now();
    ResponseFuture manifest = startManifestRequest(server.url("/list.xml"));
    ASSERT_TRUE(test::waitFor([&] { return isReady(manifest); }, std::chrono::seconds(120)))
        << "the manifest request was still running after two minutes";
    const Response response = take(manifest);
    EXPECT_TRUE(response.transferFailed);
    EXPECT_EQ(response.body, "");
    const auto took = std::chrono::steady_clock::now() - began;
    std::cout << "  the silent manifest request ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
    EXPECT_GE(took, std::chrono::seconds(50));
}

// The signature of a signed channel goes out with the manifest's bounds: a
// server that falls silent while sending it ends the run quietly, as a manifest
// that does not parse does, instead of holding it. (About a minute.)
TEST(TransportSafety, SilentSignatureServerEndsASignedRunQuietly) {
    test::LoopbackServer server;
    test::Reply silent{200, std::string(64, 's')};
    silent.cutAfter = 10;
    silent.stallMs = 75000;
    server.reply("/list.xml.sig", silent);
    const ChannelKey anyKey = channelKeyFromHex(std::string(64, '7')).value();
    test::TempDir install;
    const auto began = std::chrono::steady_clock::now();
    SignedChannel channel(server.url("/list.xml"), anyKey, (install / "serial").string());
    PendingQueue queue;
    EXPECT_FALSE(channel.admitManifest("<files serial=\"1\"><file hash=\"0\">a</file></files>", queue));
    const auto took = std::chrono::steady_clock::now() - began;
    std::cout << "  the silent signature request ended the run after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
    EXPECT_GE(took, std::chrono::seconds(50));
    EXPECT_LT(took, std::chrono::seconds(75));
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(std::filesystem::exists(install / "serial"));
}

}  // namespace
}  // namespace corvane

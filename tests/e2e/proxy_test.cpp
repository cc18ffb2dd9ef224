// Proxies through a real forward proxy on loopback (tinyproxy). A build that
// uses the system's proxy settings sends plain http through the proxy named in
// http_proxy, https through a CONNECT tunnel of the proxy in https_proxy, and
// goes direct to a host on no_proxy; the default build ignores all of them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "loopback_server.h"
#include "net/http_request.h"
#include "run_harness.h"
#include "temp_dir.h"
#include "wait_for.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using test::LoopbackServer;
using Files = std::map<std::string, std::string>;

const std::string Client = PLAIN_CLIENT_EXECUTABLE;
const std::string Record = "client_record.txt";
const std::string Channel = std::string(PLAIN_DEFAULT_CHANNEL_PART);

// A port nothing listens on now.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// tinyproxy in the foreground, logging every request line.
class ForwardProxy {
public:
    explicit ForwardProxy(const fs::path& folder) : log_(folder / "proxy.log") {
        port_ = freePort();
        const fs::path conf = folder / "tinyproxy.conf";
        std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log_.string()
                            << "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n";
        pid_ = fork();
        if (pid_ == 0) {
            execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ready_ = pid_ > 0 && test::waitFor([&] { return log().find("listening on") != std::string::npos; },
                                           std::chrono::seconds(10));
    }
    ~ForwardProxy() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return fs::exists(log_) ? test::readFile(log_) : ""; }
    // Request lines it served ("GET http://...", "CONNECT host:port").
    bool served(const std::string& requestLine) const {
        return log().find("): " + requestLine + " ") != std::string::npos;
    }

private:
    fs::path log_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

bool haveTinyproxy() { return std::system("command -v tinyproxy >/dev/null 2>&1") == 0; }

class ProxyRun : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path install = root / "install";
    std::unique_ptr<ForwardProxy> proxy;
    std::unique_ptr<LoopbackServer> server;
    const Files release = {{"a.txt", "release a"}, {"data/b.bin", std::string(5000, 'b')}};

    void SetUp() override {
        if (!haveTinyproxy()) GTEST_SKIP() << "tinyproxy is not installed (scripts/packages/core.txt)";
        fs::create_directories(install);
        fs::copy_file(E2E_CLIENT, install / Client);
        for (const auto& [path, content] : release) test::writeFile(root / "served" / Channel / path, content);
        test::writeFile(root / "served" / Channel / PLAIN_MANIFEST_FILE_NAME, test::manifestFor(release));
        server = std::make_unique<LoopbackServer>(E2E_PORT);
        server->serveDirectory(root / "served");
        fs::create_directories(root / "proxy");
        proxy = std::make_unique<ForwardProxy>(root / "proxy");
        ASSERT_TRUE(proxy->ready()) << proxy->log();
    }

    // The run, with the proxy variables; true when the client started with
    // the release in place.
    bool updated(const char* program, const std::vector<std::string>& environment) {
        const test::RunResult result = test::runProgram(program, install, std::chrono::seconds(60), environment);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        if (!test::waitFor([&] { return fs::exists(install / Record); }, std::chrono::seconds(20))) return false;
        Files files = test::snapshot(install);
        for (const auto& [path, content] : release)
            if (files[path] != content) return false;
        return true;
    }

    // Requests the server received through the proxy (tinyproxy names itself
    // in a Via header) and without it.
    std::pair<int, int> throughProxyAndDirect() const {
        int through = 0, direct = 0;
        for (const test::RecordedRequest& request : server->requests())
            (request.header("Via").find("tinyproxy") != std::string::npos ? through : direct)++;
        return {through, direct};
    }
};

TEST_F(ProxyRun, TheSystemProxyBuildGoesThroughTheProxyTheEnvironmentNames) {
    ASSERT_TRUE(updated(E2E_PROXY_UPDATER, {"http_proxy=" + proxy->url()}));
    const auto [through, direct] = throughProxyAndDirect();
    EXPECT_EQ(through, 3);  // the manifest and both files
    EXPECT_EQ(direct, 0);
    EXPECT_TRUE(
        proxy->served("GET http://127.0.0.1:" + std::to_string(E2E_PORT) + "/" + Channel + PLAIN_MANIFEST_FILE_NAME))
        << proxy->log();
}

TEST_F(ProxyRun, NoProxyAndTheDefaultBuildGoDirect) {
    struct Case {
        const char* name;
        const char* program;
        std::vector<std::string> environment;
    };
    const std::string proxyUrl = proxy->url();
    const Case cases[] = {
        {"default build",
         E2E_UPDATER,
         {"http_proxy=" + proxyUrl, "HTTPS_PROXY=" + proxyUrl, "https_proxy=" + proxyUrl, "ALL_PROXY=" + proxyUrl,
          "all_proxy=" + proxyUrl}},
        {"system proxy build, host on no_proxy",
         E2E_PROXY_UPDATER,
         {"http_proxy=" + proxyUrl, "no_proxy=localhost,127.0.0.1"}},
        {"system proxy build, no variables", E2E_PROXY_UPDATER, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        fs::create_directories(install);
        fs::copy_file(E2E_CLIENT, install / Client);
        const std::size_t before = server->requests().size();
        ASSERT_TRUE(updated(c.program, c.environment));
        EXPECT_EQ(server->requests().size() - before, 3u);
        EXPECT_EQ(throughProxyAndDirect().first, 0);
        EXPECT_EQ(proxy->log().find("Request (file descriptor"), std::string::npos) << proxy->log();
    }
}

// https goes through the proxy's CONNECT tunnel. What answers at the far end
// here is no TLS server, so the request fails after the tunnel is made: the
// proxy's log shows the tunnel asked for.
TEST_F(ProxyRun, HttpsGoesThroughAConnectTunnel) {
    LoopbackServer farEnd;
    const std::string target = "127.0.0.1:" + std::to_string(farEnd.port());
    ::setenv("https_proxy", proxy->url().c_str(), 1);
    ResponseFuture request = startManifestRequest("https://" + target + "/list.xml");
    const Response response = take(request);
    ::unsetenv("https_proxy");
    EXPECT_TRUE(response.transferFailed);
    EXPECT_TRUE(proxy->served("CONNECT " + target)) << proxy->log();
}

}  // namespace
}  // namespace corvane

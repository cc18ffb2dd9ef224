// A release behind a real cache: nginx as a caching reverse proxy in front of
// the test server, as a CDN edge stands in front of a studio's origin. Its
// cache still holds last release's body under the same URL; the run gets that
// body first, and must still install this release's in the same run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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
const std::string Channel = std::string("/") + PLAIN_DEFAULT_CHANNEL_PART;

// nginx in one process (no workers, no daemon) caching what it proxies for ten
// minutes, whatever the origin says, and going to the origin for a request
// that asks for no-cache, as CDN edges can be set to do. It listens with
// SO_REUSEPORT, as the tests' own server does: the port's connections that
// other tests closed a moment ago would otherwise keep it from binding.
class CachingProxy {
public:
    CachingProxy(const fs::path& folder, int port, int originPort) {
        fs::create_directories(folder / "temp");
        const std::string dir = folder.string();
        std::ofstream(folder / "nginx.conf")
            << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
            << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " << dir
            << "/access.log;\n  client_body_temp_path " << dir << "/temp/body;\n  proxy_temp_path " << dir
            << "/temp/proxy;\n  fastcgi_temp_path " << dir << "/temp/fastcgi;\n  uwsgi_temp_path " << dir
            << "/temp/uwsgi;\n  scgi_temp_path " << dir << "/temp/scgi;\n  proxy_cache_path " << dir
            << "/cache keys_zone=edge:1m;\n  map $http_cache_control$http_pragma $past_cache {\n"
            << "    ~*no-cache 1;\n    default 0;\n  }\n  server {\n    listen 127.0.0.1:" << port
            << " reuseport;\n    location / {\n      proxy_pass http://127.0.0.1:" << originPort
            << ";\n      proxy_cache edge;\n      proxy_cache_valid 200 10m;\n"
            << "      proxy_cache_bypass $past_cache;\n    }\n  }\n}\n";
        const std::string binary = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
        const std::string conf = (folder / "nginx.conf").string();
        const std::string errors = (folder / "error.log").string();
        pid_ = fork();
        if (pid_ == 0) {
            execlp(binary.c_str(), binary.c_str(), "-p", dir.c_str(), "-c", conf.c_str(), "-e", errors.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::string probeUrl = "http://127.0.0.1:" + std::to_string(port) + "/";
        ready_ = pid_ > 0 && test::waitFor(
                                 [&] {
                                     if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                                         pid_ = -1;  // it ended: a port taken, a bad setting
                                         return true;
                                     }
                                     ResponseFuture probe = startManifestRequest(probeUrl);
                                     return take(probe).statusCode != 0;
                                 },
                                 std::chrono::seconds(10));
        ready_ = ready_ && pid_ > 0;
        errors_ = errors;
    }
    ~CachingProxy() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    std::string errors() const { return fs::exists(errors_) ? test::readFile(errors_) : ""; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    fs::path errors_;
};

TEST(CachingProxyRun, ABodyLastReleaseLeftInTheCacheIsReplacedInTheSameRun) {
    if (!fs::exists("/usr/sbin/nginx") && std::system("command -v nginx >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nginx is not installed (scripts/packages/tools.txt)";
    test::TempDir root;
    const fs::path served = root / "served";
    const fs::path install = root / "install";
    fs::create_directories(install);
    fs::copy_file(E2E_CLIENT, install / Client);
    LoopbackServer origin;
    origin.serveDirectory(served);
    CachingProxy edge(root / "nginx", E2E_PORT, origin.port());
    ASSERT_TRUE(edge.ready()) << edge.errors();

    const auto publish = [&](const Files& release) {
        for (const auto& [path, content] : release) test::writeFile(served / (Channel.substr(1) + path), content);
        test::writeFile(served / (Channel.substr(1) + PLAIN_MANIFEST_FILE_NAME), test::manifestFor(release));
    };
    const Files lastRelease = {{"pack.bin", std::string(200000, 'o')}, {"readme.txt", "release 1"}};
    const Files thisRelease = {{"pack.bin", std::string(200000, 'n')}, {"readme.txt", "release 2"}};
    // Last release went through the edge: it holds the pack.
    publish(lastRelease);
    const std::string packUrl = "http://127.0.0.1:" + std::to_string(E2E_PORT) + Channel + "pack.bin";
    ResponseFuture priming = startManifestRequest(packUrl);
    ASSERT_EQ(take(priming).body, lastRelease.at("pack.bin"));
    test::writeFile(install / "pack.bin", lastRelease.at("pack.bin"));

    publish(thisRelease);
    const test::RunResult result = test::runProgram(E2E_UPDATER, install);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(test::waitFor([&] { return fs::exists(install / Record); }, std::chrono::seconds(20)));
    EXPECT_EQ(test::readFile(install / "pack.bin"), thisRelease.at("pack.bin"));
    EXPECT_EQ(test::readFile(install / "readme.txt"), thisRelease.at("readme.txt"));

    // The origin saw the pack twice: for the priming, and for the request that
    // asked past the cache; the run's first request was the edge's to answer.
    std::vector<test::RecordedRequest> packRequests;
    for (const test::RecordedRequest& request : origin.requests())
        if (request.path == Channel + "pack.bin") packRequests.push_back(request);
    ASSERT_EQ(packRequests.size(), 2u);
    EXPECT_EQ(packRequests[1].header("Cache-Control"), "no-cache");
    EXPECT_EQ(packRequests[1].header("Pragma"), "no-cache");
}

}  // namespace
}  // namespace corvane

// The download scheduler against a real HTTP/2 server: nginx over TLS on
// loopback, with a certificate authority made for the test and trusted through
// the test build's hook. nginx's log tells, per request, its connection, its
// protocol and when it started and ended; from it the tests read how many
// requests were in flight at once, overall and on each connection.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "openssl_cli.h"
#include "run/download/download_scheduler.h"
#include "run/download/scheduler_events.h"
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

std::string nginxBinary() { return fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx"; }

bool nginxInstalled() { return fs::exists("/usr/sbin/nginx") || std::system("command -v nginx >/dev/null 2>&1") == 0; }

// A throw-away authority and a server certificate for 127.0.0.1 signed by it.
void makeCertificates(const fs::path& dir) {
    const std::string d = dir.string();
    test::runOpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
                      "-subj", "/CN=Test authority", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"});
    test::runOpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
                      "-keyout", d + "/server.key", "-out", d + "/server.csr"});
    test::writeFile(dir / "server.ext", "subjectAltName=IP:127.0.0.1\n");
    test::runOpenSsl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                      "-CAcreateserial", "-days", "1", "-extfile", d + "/server.ext", "-out", d + "/server.pem"});
}

struct ServerSettings {
    bool http2 = true;
    int streams = 128;                   // http2_max_concurrent_streams
    int requestsPerConnection = 100000;  // keepalive_requests: a GOAWAY after so many
    std::string rate = "8k";             // limit_rate per request: a file of 12 KiB takes about a second
    int upstreamPort = 0;                // when set: files are proxied from this server
};

// One nginx master with one worker, serving root over TLS; reload() rereads a
// changed configuration the way an operator's reload does (new workers, the
// old ones finish their requests and close their connections).
class TlsServer {
public:
    TlsServer(const fs::path& dir, const fs::path& root, ServerSettings settings)
        : dir_(dir), root_(root), port_(freeLoopbackPort()) {
        makeCertificates(dir_);
        writeConfig(settings);
        pid_ = fork();
        if (pid_ == 0) {
            const std::string binary = nginxBinary();
            const std::string conf = (dir_ / "nginx.conf").string();
            const std::string prefix = dir_.string();
            execl(binary.c_str(), binary.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ready_ = test::waitFor([&] { return accepts(port_); });
    }
    ~TlsServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    std::string authority() const { return (dir_ / "ca.pem").string(); }
    void reload(ServerSettings settings) {
        writeConfig(settings);
        kill(pid_, SIGHUP);
    }

    struct Logged {
        long connection;
        double start;
        double end;
        std::string protocol;
        int status;
        std::string uri;
    };
    // nginx refuses a stream beyond its limit (and notes it at level info):
    // the client did not wait for the limit it was told.
    int refusedStreams() const {
        std::ifstream in(dir_ / "error.log");
        std::string line;
        int refused = 0;
        while (std::getline(in, line))
            if (line.find("concurrent streams exceeded") != std::string::npos) ++refused;
        return refused;
    }

    std::vector<Logged> log() const {
        std::vector<Logged> entries;
        std::ifstream in(dir_ / "access.log");
        Logged entry;
        double took = 0;
        while (in >> entry.connection >> entry.end >> took >> entry.protocol >> entry.status >> entry.uri) {
            entry.start = entry.end - took;
            entries.push_back(entry);
        }
        return entries;
    }

private:
    void writeConfig(const ServerSettings& s) {
        const std::string d = dir_.string();
        std::ostringstream conf;
        // Workers as root too where the test runs as root: the temp folder is
        // the test's own.
        conf << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes 1;\npid " << d
             << "/nginx.pid;\nerror_log " << d << "/error.log info;\nevents { worker_connections 1024; }\nhttp {\n"
             << "  log_format timing '$connection $msec $request_time $server_protocol $status $request_uri';\n"
             << "  access_log " << d << "/access.log timing;\n"
             << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
             << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
             << "  scgi_temp_path " << d << "/scgi;\n"
             << "  server {\n    listen 127.0.0.1:" << port_ << " ssl" << (s.http2 ? " http2" : "") << ";\n"
             << "    ssl_certificate " << d << "/server.pem;\n    ssl_certificate_key " << d << "/server.key;\n"
             << "    http2_max_concurrent_streams " << s.streams << ";\n"
             << "    keepalive_requests " << s.requestsPerConnection << ";\n"
             << "    root " << root_.string() << ";\n    location / {\n      limit_rate " << s.rate << ";\n";
        if (s.upstreamPort != 0)
            conf << "      proxy_pass http://127.0.0.1:" << s.upstreamPort << ";\n      proxy_buffering off;\n";
        conf << "    }\n  }\n}\n";
        std::ofstream(dir_ / "nginx.conf") << conf.str();
    }

    fs::path dir_;
    fs::path root_;
    int port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// nginx logs a request once its last bytes are handed to the socket, and the
// client may have them, and send its next request, before that: on a loaded
// machine counts of requests at once read from the log run over by up to a
// quarter. The limit per connection is nginx's own count (refusedStreams).
int withLogSlack(std::size_t bound) { return static_cast<int>(bound + bound / 4); }

// The most requests in flight at one time, from the log's start and end times.
template <typename Entries>
int mostAtOnce(const Entries& entries) {
    std::vector<std::pair<double, int>> edges;
    for (const auto& e : entries) {
        edges.push_back({e.start, +1});
        edges.push_back({e.end, -1});
    }
    std::sort(edges.begin(), edges.end());  // an end sorts before a start at the same time
    int now = 0;
    int most = 0;
    for (const auto& edge : edges) most = std::max(most, now += edge.second);
    return most;
}

std::map<long, std::vector<TlsServer::Logged>> byConnection(const std::vector<TlsServer::Logged>& entries) {
    std::map<long, std::vector<TlsServer::Logged>> connections;
    for (const auto& e : entries) connections[e.connection].push_back(e);
    return connections;
}

// One release, its server and a run of the scheduler over it, in a folder of
// its own.
class Trial {
public:
    Trial() {
        fs::create_directories(folder_ / "www");
        fs::create_directories(folder_ / "server");
        fs::create_directories(folder_ / "install");
    }
    ~Trial() { unsetenv("CORVANE_TEST_CA_FILE"); }

    // count files of size bytes each, different contents, under www/.
    void makeRelease(int count, std::size_t size) {
        for (int i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%04d", i);
            const std::string content = test::randomBytes(size, static_cast<std::uint32_t>(i + 1));
            test::writeFile(folder_ / "www" / name, content);
            contents_[name] = content;
        }
    }

    std::unique_ptr<TlsServer> serve(ServerSettings settings) {
        auto server = std::make_unique<TlsServer>(folder_ / "server", folder_ / "www", settings);
        setenv("CORVANE_TEST_CA_FILE", server->authority().c_str(), 1);
        return server;
    }

    // Runs the scheduler over the release into install/; the run's counters
    // are left in run_.
    // With listedSizes, the manifest lists each file's size, as a real one
    // does; without, it lists none.
    SchedulerEnd download(const TlsServer& server, bool listedSizes = false) {
        DownloadSet set(server.url("/"));
        ExpectedDigests expected;
        ListedSizes sizes;
        for (const auto& [name, content] : contents_) {
            set.insert(name);
            expected[name] = ExpectedDigest::fromManifest(test::md5Hex(content), test::sha256Hex(content));
            if (listedSizes) sizes[name] = static_cast<std::int64_t>(content.size());
        }
        run_.DownloadTotal = static_cast<std::int32_t>(set.size());
        run_.FinishedCount = 0;
        test::CurrentDirectory inFolder(folder_ / "install");
        CompletionEvents events;
        return runDownloadScheduler(run_, set, events, {}, {}, expected, sizes);
    }

    void expectEveryFileInstalled() {
        for (const auto& [name, content] : contents_)
            EXPECT_TRUE(test::readFile(folder_ / "install" / name) == content) << name;
        EXPECT_EQ(run_.Tally.installed, static_cast<std::int32_t>(contents_.size()));
        EXPECT_TRUE(run_.Tally.givenUp.empty());
    }

    const std::map<std::string, std::string>& contents() const { return contents_; }
    const DownloadState& run() const { return run_; }

private:
    test::TempDir folder_;
    std::map<std::string, std::string> contents_;
    DownloadState run_;
};

#define SKIP_WITHOUT_NGINX() \
    if (!nginxInstalled()) GTEST_SKIP() << "nginx is not installed (scripts/packages/tools.txt)"

// Over HTTP/2 far more than twelve requests are in flight, as streams of one
// connection per transfer thread, and the server's own stream limit holds on
// every connection (a low one: the requests beyond it wait for a stream rather
// than open connections).
TEST(Multiplexing, StreamsInFlightUpToTheServersLimit) {
    SKIP_WITHOUT_NGINX();
    const struct {
        int streams;
        int atLeastInFlight;  // overall, once the first responses told HTTP/2
    } cases[] = {{128, 40}, {6, 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE("http2_max_concurrent_streams " + std::to_string(c.streams));
        Trial trial;
        trial.makeRelease(240, 12 * 1024);
        ServerSettings settings;
        settings.streams = c.streams;
        auto server = trial.serve(settings);
        ASSERT_TRUE(server->ready());
        ASSERT_EQ(trial.download(*server), SchedulerEnd::finished);
        trial.expectEveryFileInstalled();
        const auto log = server->log();
        ASSERT_EQ(log.size(), trial.contents().size());
        for (const auto& entry : log) EXPECT_EQ(entry.protocol, "HTTP/2.0") << entry.uri;
        EXPECT_GE(mostAtOnce(log), c.atLeastInFlight);
        EXPECT_LE(mostAtOnce(log), withLogSlack(MultiplexedInFlightCap));
        EXPECT_LE(byConnection(log).size(), 8u);  // one per transfer thread at most
        for (const auto& [connection, entries] : byConnection(log))
            EXPECT_GE(mostAtOnce(entries), 2) << "connection " << connection;
        EXPECT_EQ(server->refusedStreams(), 0);
    }
}

// Small files listed as small go past the hundred, up to the bound for
// them; files whose bytes in flight would pass the budget stay at a hundred
// (and so do files without a listed size, above). Each takes about a second.
TEST(Multiplexing, SmallFilesGoPastTheHundredWhileTheirBytesAreFew) {
    SKIP_WITHOUT_NGINX();
    const struct {
        int files;
        std::size_t size;
        const char* rate;
        int atLeastInFlight;
        int atMostInFlight;
    } cases[] = {
        {600, 12 * 1024, "8k", withLogSlack(MultiplexedInFlightCap) + 1, withLogSlack(SmallFilesInFlightCap)},
        {240, 64 * 1024, "64k", 40, withLogSlack(MultiplexedInFlightCap)},
    };
    static_assert(MultiplexedInFlightCap * 64 * 1024 > SmallFilesInFlightBytes);
    static_assert(SmallFilesInFlightCap * 12 * 1024 < SmallFilesInFlightBytes);
    for (const auto& c : cases) {
        SCOPED_TRACE("files of " + std::to_string(c.size) + " bytes");
        Trial trial;
        trial.makeRelease(c.files, c.size);
        ServerSettings settings;
        settings.rate = c.rate;
        auto server = trial.serve(settings);
        ASSERT_TRUE(server->ready());
        ASSERT_EQ(trial.download(*server, true), SchedulerEnd::finished);
        trial.expectEveryFileInstalled();
        const auto log = server->log();
        ASSERT_EQ(log.size(), trial.contents().size());
        EXPECT_GE(mostAtOnce(log), c.atLeastInFlight);
        EXPECT_LE(mostAtOnce(log), c.atMostInFlight);
        EXPECT_EQ(server->refusedStreams(), 0);
    }
}

// A server that speaks only HTTP/1.1 over TLS keeps the rule of twelve.
TEST(Multiplexing, HttpOneServerKeepsTwelveInFlight) {
    SKIP_WITHOUT_NGINX();
    Trial trial;
    trial.makeRelease(36, 12 * 1024);
    ServerSettings settings;
    settings.http2 = false;
    auto server = trial.serve(settings);
    ASSERT_TRUE(server->ready());
    ASSERT_EQ(trial.download(*server), SchedulerEnd::finished);
    trial.expectEveryFileInstalled();
    const auto log = server->log();
    ASSERT_EQ(log.size(), trial.contents().size());
    for (const auto& entry : log) EXPECT_EQ(entry.protocol, "HTTP/1.1") << entry.uri;
    EXPECT_LE(mostAtOnce(log), withLogSlack(InFlightCap));
    EXPECT_GE(mostAtOnce(log), 4);
    EXPECT_LE(byConnection(log).size(), InFlightCap + 8);  // a connection per request in flight, a few remade
}

// The server's limits change while the run goes on: a reload that lowers the
// stream limit (the old connections are closed with a GOAWAY once their
// requests end), and connections the server closes after a number of requests
// (a GOAWAY each time). Every file still arrives whole.
TEST(Multiplexing, ServerThatChangesItsLimitsMidRun) {
    SKIP_WITHOUT_NGINX();
    Trial trial;
    trial.makeRelease(300, 12 * 1024);
    ServerSettings before;
    before.streams = 64;
    before.requestsPerConnection = 40;
    auto server = trial.serve(before);
    ASSERT_TRUE(server->ready());
    std::thread reloader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ServerSettings after = before;
        after.streams = 4;
        server->reload(after);
    });
    const SchedulerEnd end = trial.download(*server);
    reloader.join();
    ASSERT_EQ(end, SchedulerEnd::finished);
    trial.expectEveryFileInstalled();
    const auto log = server->log();
    ASSERT_GE(log.size(), trial.contents().size());
    const auto connections = byConnection(log);
    EXPECT_GE(connections.size(), trial.contents().size() / 40);  // each closed after its 40th request
    for (const auto& [connection, entries] : connections) EXPECT_LE(entries.size(), 40u) << connection;
    // Requests that a new connection carries before the server's SETTINGS
    // arrive may go beyond the lower limit; nginx refuses those streams
    // unprocessed (REFUSED_STREAM) and libcurl sends them again, which is no
    // failed attempt: every file above arrived without one given up.
}

// A stream the server resets mid-body (its upstream broke off: nginx answers
// with RST_STREAM) is a failed attempt of that file alone: the file is asked
// for again, nothing of the cut stream is installed, and the other streams of
// the connection go on.
TEST(Multiplexing, ResetStreamIsAFailedAttempt) {
    SKIP_WITHOUT_NGINX();
    Trial trial;
    trial.makeRelease(40, 64 * 1024);
    std::map<std::string, int> attempts;
    std::mutex lock;
    test::LoopbackServer upstream;
    upstream.fallback([&](const test::RecordedRequest& request) {
        const std::string name = request.path.substr(1);
        int attempt = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            attempt = ++attempts[name];
        }
        test::Reply reply{200, trial.contents().at(name)};
        if ((name == "f0003" || name == "f0017") && attempt == 1) {
            reply.cutAfter = 20000;
            reply.stallMs = 50;
        }
        return reply;
    });
    ServerSettings settings;
    settings.rate = "0";
    settings.upstreamPort = upstream.port();
    auto server = trial.serve(settings);
    ASSERT_TRUE(server->ready());
    ASSERT_EQ(trial.download(*server), SchedulerEnd::finished);
    trial.expectEveryFileInstalled();
    EXPECT_EQ(attempts["f0003"], 2);
    EXPECT_EQ(attempts["f0017"], 2);
    EXPECT_EQ(attempts["f0004"], 1);
    const auto log = server->log();
    for (const auto& entry : log) EXPECT_EQ(entry.protocol, "HTTP/2.0") << entry.uri;
    // Both cut streams and the files around them went over few connections:
    // the reset closed a stream, not the connection.
    EXPECT_LE(byConnection(log).size(), 8u);
}

}  // namespace
}  // namespace corvane

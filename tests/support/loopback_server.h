// A real HTTP server on 127.0.0.1 for the tests: canned replies per path, an
// optional folder served as files, and a record of every request it received.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace corvane::test {

struct Reply {
    Reply(int status = 200, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int delayMs = 0;                       // before the status line
    std::optional<std::size_t> cutAfter;   // close the connection after this many body bytes
    int stallMs = 0;                       // after the first body bytes (with cutAfter)
    std::optional<std::size_t> announced;  // Content-Length sent instead of the body's (with cutAfter)
    std::size_t repeatedTo = 0;            // when set: the body repeated up to this many bytes, made while it is sent
    bool unannounced = false;              // with repeatedTo: sent chunked, its length never announced
    std::size_t pieceBytes = 0;            // when set: the body sent in pieces of this many bytes,
    int pieceGapMs = 0;                    // each after this pause: a slow line
    std::string contentType = "application/octet-stream";  // of a plain body (a multipart one names its boundary)
};

struct RecordedRequest {
    std::string path;    // decoded
    std::string target;  // as sent, before decoding
    std::map<std::string, std::string> headers;
    int remotePort = -1;  // the client's end of the connection: one per connection
    bool hasHeader(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// The answer of a server that honours Range as nginx does: the content whole
// (200) without a Range header, one range as a 206 with Content-Range, several
// as one multipart/byteranges 206; a range that runs past the end is cut
// there, one that starts past it is a 416. servedBytes, when given, adds the
// range bytes sent.
Reply byteRangesReply(const std::string& content, const std::string& rangeHeader,
                      std::atomic<std::uint64_t>* servedBytes = nullptr);

class LoopbackServer {
public:
    // port 0 picks a free port.
    explicit LoopbackServer(int port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;

    void reply(const std::string& path, Reply reply);
    // Replies for paths without a canned reply; runs on the server's threads.
    void fallback(std::function<Reply(const RecordedRequest&)> handler);
    // Files under root answer GET /<prefix><relative path>.
    void serveDirectory(const std::filesystem::path& root, const std::string& prefix = "/");

    std::vector<RecordedRequest> requests() const;
    std::vector<std::string> requestedPaths() const;
    int maxConcurrent() const { return maxConcurrent_.load(); }

private:
    Reply answer(const RecordedRequest& request);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::map<std::string, Reply> replies_;
    std::function<Reply(const RecordedRequest&)> fallback_;
    std::filesystem::path root_;
    std::string rootPrefix_;
    std::vector<RecordedRequest> requests_;
    std::atomic<int> concurrent_{0};
    std::atomic<int> maxConcurrent_{0};
};

}  // namespace corvane::test

/*
 * Runs a cpp-httplib server on a thread of its own and answers GET requests from what a test has
 * set up. One catch-all handler, on the library's worker threads, records the request, asks
 * answer() for a Reply and turns that Reply's fields into a plain, repeated, slow or cut body.
 * Setters and handler share the tables and the request list under lock_, while the concurrency
 * counters are atomic. The constructor returns once the server runs; the destructor stops it and
 * joins the thread. byteRangesReply stands apart and builds a Reply from a Range header alone.
 */
#include "loopback_server.h"

#include "temp_dir.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#endif

namespace corvane::test {
namespace {

// The server's worker waits up to its keep-alive time (5 s) on a connection the
// client keeps in its cache before it sees the stop. Shutting down the server's
// ends of its connections (sockets of this process whose local port is the
// server's) ends those waits at once; the clients' ends see a closed connection,
// as from any server that stops.
void shutDownServerConnections(int port) {
#ifndef _WIN32
    // With an error code, a folder that cannot be opened gives an empty loop instead of an
    // exception, which matters because the destructor calls this.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        // Descriptors that are not sockets fail getsockname and are passed over. The server binds
        // an IPv4 address, so other families cannot be its own.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.ss_family != AF_INET) continue;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;  // the listener
        // A client socket in this same process has the server's port as its peer, not as its local
        // port, so it is left alone. shutdown() keeps the descriptor open: the library still owns
        // it and closes it itself.
        if (ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) == port) shutdown(fd, SHUT_RDWR);
    }
#else
    (void)port;
#endif
}

}  // namespace

LoopbackServer::LoopbackServer(int port) : server_(std::make_unique<httplib::Server>()) {
    // More worker threads than the updater's twelve requests in flight, so the
    // server never serialises them.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // A low limit would make the server close a connection after a few requests, and a client
    // reusing it would show up under a new remotePort.
    server_->set_keep_alive_max_count(1000);
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        int now = ++concurrent_;
        int seen = maxConcurrent_.load();
        // A failed exchange reloads seen, so the loop ends once the stored maximum is at least
        // now. With now 3 and seen 2, if another thread stores 4 first, seen becomes 4 and nothing
        // is written.
        while (now > seen && !maxConcurrent_.compare_exchange_weak(seen, now)) {}
        // Replies answer a Range themselves (or ignore it, as some servers do);
        // the library must not cut their bodies a second time. The request
        // object is the library's own, not const.
        const_cast<httplib::Request&>(request).ranges.clear();
        RecordedRequest recorded;
        recorded.path = request.path;
        recorded.target = request.target;
        recorded.remotePort = request.remote_port;
        // The copy goes into a plain std::map, so later lookups are case-sensitive, and of a
        // header sent twice the last value stays.
        for (const auto& [name, value] : request.headers) recorded.headers[name] = value;
        {
            // The guard's scope must end before answer(), which takes the same non-recursive
            // mutex. Recording comes before the delay, so a test can see a request whose reply is
            // still pending.
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(recorded);
        }
        Reply reply = answer(recorded);
        if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        // The first matching branch wins: repeatedTo, then pieceBytes, then cutAfter. An empty
        // body skips both repeating branches, which would otherwise divide by zero or never
        // advance.
        if (reply.repeatedTo > 0 && !reply.body.empty() && reply.unannounced) {
            // The library calls the provider after this handler has returned and reply is gone, so
            // the lambda shares ownership of the body. The same holds for the branches below.
            auto body = std::make_shared<std::string>(reply.body);
            const std::size_t total = reply.repeatedTo;
            auto sent = std::make_shared<std::size_t>(0);
            response.set_chunked_content_provider("application/octet-stream",
                                                  [body, total, sent](std::size_t, httplib::DataSink& sink) {
                                                      if (*sent >= total) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      // The last piece is shortened to hit the total: a
                                                      // 4-byte body repeated to 10 goes out as 4, 4 and 2,
                                                      // and the next call ends the stream.
                                                      const std::size_t length = std::min(body->size(), total - *sent);
                                                      *sent += length;
                                                      return sink.write(body->data(), length);
                                                  });
        } else if (reply.repeatedTo > 0 && !reply.body.empty()) {
            auto body = std::make_shared<std::string>(reply.body);
            response.set_content_provider(reply.repeatedTo, "application/octet-stream",
                                          [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                              // The offset is mapped back into the body, and a
                                              // write stops at the body's end. With 4 bytes and
                                              // offset 6, start is 2 and at most 2 bytes go out,
                                              // so the next call begins at 8, again at start 0.
                                              const std::size_t start = offset % body->size();
                                              sink.write(body->data() + start, std::min(length, body->size() - start));
                                              return true;
                                          });
        } else if (reply.pieceBytes > 0) {
            auto body = std::make_shared<std::string>(reply.body);
            const std::size_t piece = reply.pieceBytes;
            const int gap = reply.pieceGapMs;
            response.set_content_provider(body->size(), "application/octet-stream",
                                          [body, piece, gap](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              std::this_thread::sleep_for(std::chrono::milliseconds(gap));
                                              sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                                              return true;
                                          });
        } else if (reply.cutAfter) {
            auto body = std::make_shared<std::string>(reply.body);
            std::size_t cut = *reply.cutAfter;
            int stall = reply.stallMs;
            response.set_content_provider(reply.announced.value_or(body->size()), "application/octet-stream",
                                          [body, cut, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              // With a 10-byte body and a cut at 4, the first call
                                              // sends 4 bytes; the second arrives with offset 4,
                                              // stalls if asked to, and fails, so the client holds
                                              // 4 of the 10 announced bytes.
                                              if (offset < cut) {
                                                  sink.write(body->data() + offset, cut - offset);
                                                  return true;
                                              }
                                              if (stall > 0)
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(stall));
                                              return false;  // drops the connection mid-body
                                          });
        } else {
            response.set_content(reply.body, reply.contentType.c_str());
        }
        // Providers run after this point, so maxConcurrent() covers the time in the handler,
        // delayMs included, but not the sending of a provider's body.
        --concurrent_;
    });
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    // Thrown before the thread starts, as destroying a joinable std::thread would end the program.
    if (port_ <= 0) throw std::runtime_error("cannot bind the loopback server");
    // The port is already bound, so port_ is final before the thread exists. The wait that follows
    // lets a test send its first request as soon as the constructor returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: stop first, then break the connections that workers still wait on, then join.
// The members the handler uses are destroyed only after the thread has ended.
LoopbackServer::~LoopbackServer() {
    server_->stop();
    shutDownServerConnections(port_);
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// May be called while the server runs; a second reply for the same path replaces the first from
// the next request on.
void LoopbackServer::reply(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    replies_[path] = std::move(reply);
}

void LoopbackServer::fallback(std::function<Reply(const RecordedRequest&)> handler) {
    std::lock_guard<std::mutex> guard(lock_);
    fallback_ = std::move(handler);
}

// The prefix should end in "/": what follows it is joined to root, and a remainder starting with
// "/" would count as absolute and replace root.
void LoopbackServer::serveDirectory(const std::filesystem::path& root, const std::string& prefix) {
    std::lock_guard<std::mutex> guard(lock_);
    root_ = root;
    rootPrefix_ = prefix;
}

namespace {

// As a static file server answers: an ETag (the content's MD5, quoted), and
// for "Range: bytes=N-" whose If-Range, if any, names that ETag, a 206 of the
// rest.
Reply fileReply(const RecordedRequest& request, const std::string& content) {
    const std::string tag = "\"" + md5Hex(content) + "\"";
    unsigned long long from = 0;
    const std::string ifRange = request.header("If-Range");
    // Only the start is read, so an end given after the dash is ignored. A missing or different
    // header form, a stale If-Range or a start at or past the end all fall through to the whole
    // content with 200.
    if (std::sscanf(request.header("Range").c_str(), "bytes=%llu-", &from) == 1 &&
        (ifRange.empty() || ifRange == tag) && from < content.size()) {
        // For 10 bytes and "bytes=4-" this sends 6 bytes with "bytes 4-9/10".
        return Reply{206,
                     content.substr(from),
                     {{"ETag", tag},
                      {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) +
                                            "/" + std::to_string(content.size())}}};
    }
    return Reply{200, content, {{"ETag", tag}}};
}

}  // namespace

// Looks for a canned reply, then a file under root, then the fallback, then gives 404. The lock
// covers only the choice; the handler is copied out and run without it, so it may itself call
// reply() or requests() without a deadlock.
Reply LoopbackServer::answer(const RecordedRequest& request) {
    std::function<Reply(const RecordedRequest&)> handler;
    std::filesystem::path file;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = replies_.find(request.path);
        if (it != replies_.end()) return it->second;
        handler = fallback_;
        if (!root_.empty() && request.path.compare(0, rootPrefix_.size(), rootPrefix_) == 0) {
            file = root_ / request.path.substr(rootPrefix_.size());
        }
    }
    // The file is read anew for each request, so a change on disk shows in the next reply and its
    // ETag. A path with no regular file goes on to the fallback.
    if (!file.empty() && std::filesystem::is_regular_file(file)) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return fileReply(request, content.str());
    }
    if (handler) return handler(request);
    return Reply{404, "not found"};
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

std::vector<std::string> LoopbackServer::requestedPaths() const {
    std::vector<std::string> paths;
    // requests() takes the lock and returns a copy, so this method must not hold the lock itself.
    for (const auto& request : requests()) paths.push_back(request.path);
    return paths;
}

Reply byteRangesReply(const std::string& content, const std::string& rangeHeader,
                      std::atomic<std::uint64_t>* servedBytes) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    if (rangeHeader.rfind("bytes=", 0) == 0) {
        std::size_t at = 6;
        while (at < rangeHeader.size()) {
            unsigned long long first = 0;
            unsigned long long last = 0;
            // Both ends are required here: "5-" or "-5" gives 416, and one bad range refuses the
            // whole header. Empty content fails the start test too, so size() - 1 below cannot
            // wrap.
            if (std::sscanf(rangeHeader.c_str() + at, "%llu-%llu", &first, &last) != 2 || last < first ||
                first >= content.size())
                return Reply(416, "");
            // A range past the end is cut at it.
            last = std::min<unsigned long long>(last, content.size() - 1);
            // Both ends are inclusive. For 10 bytes, "bytes=2-4,8-20" yields 2-4 and 8-9, which
            // add 3 + 2 = 5 to servedBytes.
            ranges.emplace_back(first, last);
            const std::size_t comma = rangeHeader.find(',', at);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    // Reached without a range when the header is absent, uses another unit or ends after "bytes=";
    // this whole reply adds nothing to servedBytes.
    if (ranges.empty()) return Reply(200, content);
    auto contentRange = [&](const std::pair<std::uint64_t, std::uint64_t>& range) {
        return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.second) + "/" +
               std::to_string(content.size());
    };
    auto bytesOf = [&](const std::pair<std::uint64_t, std::uint64_t>& range) {
        if (servedBytes != nullptr) *servedBytes += range.second - range.first + 1;
        return content.substr(range.first, range.second - range.first + 1);
    };
    if (ranges.size() == 1) return Reply(206, bytesOf(ranges[0]), {{"Content-Range", contentRange(ranges[0])}});
    Reply reply(206);
    for (const auto& range : ranges) {
        // Parts keep the order of the request and are neither merged nor sorted, so overlapping
        // ranges repeat their bytes.
        reply.body +=
            "\r\n--RANGES\r\nContent-Type: application/octet-stream\r\nContent-Range: " + contentRange(range) +
            "\r\n\r\n" + bytesOf(range);
    }
    reply.body += "\r\n--RANGES--\r\n";
    // The boundary must match the delimiter lines written above, or a client cannot split the
    // body.
    reply.contentType = "multipart/byteranges; boundary=RANGES";
    return reply;
}

}  // namespace corvane::test

/*
 * Answers HTTP requests on the loopback address with files from a folder, or with the fault a
 * policy picks for the path. One thread accepts connections and gives each its own thread, which
 * reads one request, records it, sends the reply and closes. The policy, the open descriptors, the
 * threads and the request records are shared under lock_, while the stop flag and the request and
 * byte counters are atomic. Sends and stalls watch that flag, so that stop() can end them early
 * and join the threads.
 */
#include "fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::test {
namespace {

std::string percentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Announces the given length as it is, so a caller can promise more than it sends. The connection
// closes after one reply, as serve() does not read a second request.
std::string head(int status, std::size_t length) {
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Internal Server Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/octet-stream\r\n" +
           "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

}  // namespace

const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::None:
            return "none";
        case Fault::Status500:
            return "500";
        case Fault::Status404:
            return "404";
        case Fault::CutMidBody:
            return "cut mid-body";
        case Fault::ResetMidBody:
            return "reset mid-body";
        case Fault::ResetBeforeStatus:
            return "reset before status";
        case Fault::StallThenContinue:
            return "stall, then continue";
        case Fault::StallThenCut:
            return "stall, then cut";
        case Fault::WrongBody:
            return "wrong body";
        case Fault::Slow:
            return "slow";
    }
    return "?";
}

FaultServer::FaultServer(int port, std::filesystem::path root) : root_(std::move(root)) {
    // Close-on-exec keeps the listening socket out of the programs the tests start; an inherited
    // copy would hold the port after stop().
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    int on = 1;
    // Lets a new server bind the port while connections of the previous one linger in TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 256) != 0) {
        close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FaultServer::~FaultServer() { stop(); }

void FaultServer::policy(FaultPolicy policy) {
    std::lock_guard<std::mutex> guard(lock_);
    policy_ = std::move(policy);
}

void FaultServer::stop() {
    if (stopping_.exchange(true)) return;
    // The accept thread ends first, so that no connection can be added after the list is taken
    // below.
    if (acceptThread_.joinable()) acceptThread_.join();
    close(listener_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Shutting the sockets down wakes threads blocked in recv() or send(), which would
        // otherwise hold up the joins.
        for (int connection : open_) reset(connection);
        threads.swap(connections_);
    }
    // Joined without lock_, since each serve() thread takes it to finish; holding it here would
    // deadlock.
    for (auto& thread : threads) thread.join();
}

std::vector<std::string> FaultServer::requestedPaths() const {
    std::lock_guard<std::mutex> guard(lock_);
    return paths_;
}

std::map<Fault, int> FaultServer::faultsServed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return served_;
}

void FaultServer::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // Wakes at least every 20 ms to look at stopping_, which a blocking accept would not
        // notice.
        if (poll(&waiting, 1, 20) <= 0) continue;
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::lock_guard<std::mutex> guard(lock_);
        open_.insert(connection);
        connections_.emplace_back([this, connection] { serve(connection); });
    }
}

// Sets a zero linger time and shuts the socket down: the peer gets a reset.
void FaultServer::reset(int connection) {
    linger abort{1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    shutdown(connection, SHUT_RDWR);
}

bool FaultServer::sendAll(int connection, const char* data, std::size_t size) {
    while (size > 0) {
        if (stopping_) return false;
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error; by default SIGPIPE would end the test process when an
        // updater is killed mid-download.
        const ssize_t sent = send(connection, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Sleeps in small steps so that stop() is never held up; false when stopping.
bool FaultServer::pause(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping_;
}

void FaultServer::serve(int connection) {
    timeval limit{5, 0};
    // A client that sends nothing for five seconds ends the read loop; what has arrived by then is
    // still parsed.
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t pathStart = request.find(' ');
    const std::size_t pathEnd = request.find(' ', pathStart + 1);
    if (pathStart != std::string::npos && pathEnd != std::string::npos) {
        const std::string path = percentDecode(request.substr(pathStart + 1, pathEnd - pathStart - 1));
        Fault fault = Fault::None;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Runs while lock_ is held, so a policy must not call policy(), requestedPaths(),
            // faultsServed() or stop() on this server: the mutex is not recursive. It also means
            // that policy calls do not overlap.
            if (policy_) fault = policy_(path);
            paths_.push_back(path);
            ++served_[fault];
        }
        ++requestCount_;

        std::string body;
        // Relative to the folder, whatever the number of leading slashes.
        const std::string relative = path.substr(std::min(path.find_first_not_of('/'), path.size()));
        const std::filesystem::path file = root_ / relative;
        const bool found =
            !relative.empty() && relative.find("..") == std::string::npos && std::filesystem::is_regular_file(file);
        if (found) {
            std::ifstream in(file, std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            body = content.str();
        }
        const std::size_t half = body.size() / 2;
        const std::string okHead = head(200, body.size());
        // A missing file overrides the picked fault with a plain 404, except for
        // ResetBeforeStatus, which needs no body. served_ has counted the picked fault all the
        // same.
        if (!found && fault != Fault::ResetBeforeStatus) {
            const std::string reply = head(404, 35) + "<html><body>not found</body></html>";
            sendAll(connection, reply.data(), reply.size());
        } else {
            switch (fault) {
                case Fault::None:
                    if (sendAll(connection, okHead.data(), okHead.size()))
                        sendAll(connection, body.data(), body.size());
                    break;
                case Fault::Status500:
                case Fault::Status404: {
                    const int status = fault == Fault::Status500 ? 500 : 404;
                    const std::string reply = head(status, 9) + "go away\r\n";
                    sendAll(connection, reply.data(), reply.size());
                    break;
                }
                case Fault::CutMidBody:
                case Fault::ResetMidBody:
                case Fault::StallThenCut:
                case Fault::StallThenContinue: {
                    if (!sendAll(connection, okHead.data(), okHead.size())) break;
                    // okHead has announced the full length, but only half the body follows here:
                    // of 5 bytes, 2 are sent. For CutMidBody and StallThenCut, the close at the
                    // end of serve() then makes the cut.
                    if (!sendAll(connection, body.data(), half)) break;
                    bodyBytes_ += half;
                    if (fault == Fault::StallThenCut || fault == Fault::StallThenContinue) {
                        if (!pause(stallMs_)) break;
                    }
                    if (fault == Fault::ResetMidBody) reset(connection);
                    if (fault == Fault::StallThenContinue) sendAll(connection, body.data() + half, body.size() - half);
                    break;
                }
                case Fault::ResetBeforeStatus:
                    reset(connection);
                    break;
                case Fault::WrongBody: {
                    std::string wrong = body;
                    // Inverting the bits changes each byte and keeps the length, so only a check
                    // of the content can tell. An empty file has nothing to invert and gets a
                    // non-empty body instead.
                    for (char& c : wrong) c = static_cast<char>(~c);
                    if (wrong.empty()) wrong = "not the file";
                    const std::string reply = head(200, wrong.size()) + wrong;
                    sendAll(connection, reply.data(), reply.size());
                    break;
                }
                case Fault::Slow: {
                    if (!sendAll(connection, okHead.data(), okHead.size())) break;
                    // A 40000-byte body goes out as 16384, 16384 and 7232 bytes, with a 2 ms pause
                    // after each.
                    for (std::size_t offset = 0; offset < body.size(); offset += 16384) {
                        const std::size_t chunk = std::min<std::size_t>(16384, body.size() - offset);
                        if (!sendAll(connection, body.data() + offset, chunk) || !pause(2)) break;
                        bodyBytes_ += chunk;
                    }
                    break;
                }
            }
            if (fault == Fault::None || fault == Fault::WrongBody) bodyBytes_ += body.size();
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Erased and closed under one lock, so that stop() cannot reset a descriptor number the system
    // has already given to something else.
    open_.erase(connection);
    close(connection);
}

}  // namespace corvane::test

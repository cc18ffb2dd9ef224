// A deliberately unreliable HTTP/1.1 server on 127.0.0.1 for the fault tests.
// It serves the files under a folder, and a policy picks, per request, how to
// misbehave: error statuses, connections closed or reset mid-body, stalls, a
// body that is not the file. Written on raw sockets, so that a reset really is a
// TCP reset and a cut really leaves the body short of its Content-Length.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

enum class Fault {
    None,               // 200 with the file
    Status500,          // 500 with a short error page
    Status404,          // 404 with a short error page
    CutMidBody,         // 200, Content-Length of the file, half the body, then close
    ResetMidBody,       // 200, half the body, then a TCP reset
    ResetBeforeStatus,  // the request is read, then a TCP reset
    StallThenContinue,  // 200, half the body, a stall, then the rest
    StallThenCut,       // 200, half the body, a stall, then close
    WrongBody,          // 200 with a body of the same length whose bytes differ
    Slow,               // 200 with the file, sent in small paced chunks
};

const char* faultName(Fault fault);

// Decides the fault for one request; path is the decoded request path. Runs on
// the server's connection threads.
using FaultPolicy = std::function<Fault(const std::string& path)>;

class FaultServer {
public:
    FaultServer(int port, std::filesystem::path root);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    void policy(FaultPolicy policy);
    void stallMs(int milliseconds) { stallMs_ = milliseconds; }

    // Pulls the cable: no new connection is accepted, and every open one is
    // reset. Waits for the connection threads. Idempotent.
    void stop();

    int requestCount() const { return requestCount_.load(); }
    std::vector<std::string> requestedPaths() const;
    std::map<Fault, int> faultsServed() const;
    // Bytes of file bodies sent so far, over all connections.
    std::size_t bodyBytesSent() const { return bodyBytes_.load(); }

private:
    void acceptLoop();
    void serve(int connection);
    bool sendAll(int connection, const char* data, std::size_t size);
    bool pause(int milliseconds);
    void reset(int connection);

    std::filesystem::path root_;
    int listener_ = -1;
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> stallMs_{1500};
    std::atomic<int> requestCount_{0};
    std::atomic<std::size_t> bodyBytes_{0};
    mutable std::mutex lock_;
    FaultPolicy policy_;
    std::vector<std::thread> connections_;
    std::set<int> open_;
    std::vector<std::string> paths_;
    std::map<Fault, int> served_;
};

}  // namespace corvane::test

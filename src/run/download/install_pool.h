// The installs of downloaded bodies, done beside the scheduler: its thread
// only hands a body over and learns later whether the file took its place, so
// requests go on being collected and started while files are renamed in (a
// run of thousands of small files spends most of its local time in the
// folders' name lookups) and a file another program holds for a while stalls
// one worker, not the downloads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_request.h"

namespace corvane {

// True when the body now stands at its path (FileInstaller's answer).
using InstallStep = std::function<bool(std::string path, BodyResult body)>;

// What became of one handed-over body.
struct InstallEnd {
    std::size_t index = 0;  // the number the body was handed over with
    bool inPlace = false;
    std::exception_ptr failure;  // the install threw: the scheduler leaves with it
};

// As many workers as usable cores allow, at most four: the installs are
// mostly waits on the file system, and more only queue on the same folders'
// locks. One core gets one worker: the scheduler's thread sleeps meanwhile.
std::size_t installWorkersFor(unsigned usableCores);

class InstallPool {
public:
    // workers 0: each body is installed at once on the handing thread (the
    // form for tests that drive the scheduler pass by pass). wake is called on
    // a worker after each install has ended; it may be empty.
    InstallPool(InstallStep install, std::size_t workers, CompletionNotifier wake);
    // Bodies not yet taken up are dropped (their spools with them); installs
    // under way end first: a rename is never cut off.
    ~InstallPool();
    InstallPool(const InstallPool&) = delete;
    InstallPool& operator=(const InstallPool&) = delete;

    void hand(std::size_t index, std::string path, BodyResult body);
    // The installs that ended since the last call, in the order they ended.
    std::vector<InstallEnd> takeEnded();
    // Handed over and not yet taken back by takeEnded.
    std::size_t outstanding() const { return outstanding_; }

private:
    struct Job {
        std::size_t index;
        std::string path;
        BodyResult body;
    };
    InstallEnd installOne(Job job) const;
    void work();

    InstallStep install_;
    CompletionNotifier wake_;
    std::size_t outstanding_ = 0;  // the handing thread's own count
    std::mutex lock_;
    std::condition_variable jobsWaiting_;
    std::deque<Job> jobs_;
    std::vector<InstallEnd> ended_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;  // last: they start once the members above exist
};

}  // namespace corvane

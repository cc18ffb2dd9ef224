#include "run/download/install_pool.h"

#include <algorithm>
#include <utility>

namespace corvane {

std::size_t installWorkersFor(unsigned usableCores) { return std::clamp<std::size_t>(usableCores / 4, 1, 4); }

InstallPool::InstallPool(InstallStep install, std::size_t workers, CompletionNotifier wake)
    : install_(std::move(install)), wake_(std::move(wake)) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

InstallPool::~InstallPool() {
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    jobsWaiting_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void InstallPool::hand(std::size_t index, std::string path, BodyResult body) {
    ++outstanding_;
    Job job{index, std::move(path), std::move(body)};
    if (workers_.empty()) {
        InstallEnd end = installOne(std::move(job));
        std::lock_guard<std::mutex> guard(lock_);
        ended_.push_back(std::move(end));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.push_back(std::move(job));
    }
    jobsWaiting_.notify_one();
}

std::vector<InstallEnd> InstallPool::takeEnded() {
    std::vector<InstallEnd> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ended.swap(ended_);
    }
    outstanding_ -= ended.size();
    return ended;
}

InstallEnd InstallPool::installOne(Job job) const {
    InstallEnd end;
    end.index = job.index;
    try {
        end.inPlace = install_(std::move(job.path), std::move(job.body));
    } catch (...) {
        end.failure = std::current_exception();
    }
    return end;
}

void InstallPool::work() {
    for (;;) {
        Job job{0, {}, BodyResult(BodyFailed)};
        {
            std::unique_lock<std::mutex> guard(lock_);
            jobsWaiting_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        InstallEnd end = installOne(std::move(job));
        {
            std::lock_guard<std::mutex> guard(lock_);
            ended_.push_back(std::move(end));
        }
        if (wake_) wake_();
    }
}

}  // namespace corvane

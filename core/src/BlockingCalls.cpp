#include "BlockingCalls.h"

namespace amberglade {

Runtime::BlockingCalls::~BlockingCalls() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    jobArrived_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void Runtime::BlockingCalls::run(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ++outstanding_;
    if (idleThreads_ == 0 && threads_.size() < maximumThreads) {
        threads_.emplace_back([this] { serve(); });
    } else {
        jobArrived_.notify_one();
    }
}

bool Runtime::BlockingCalls::waitForOneToFinish() {
    std::unique_lock lock(mutex_);
    if (outstanding_ == 0) return false;
    const auto seen = finished_;
    jobFinished_.wait(lock, [&] { return finished_ != seen; });
    return true;
}

void Runtime::BlockingCalls::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleThreads_;
        // Calls still waiting when the runtime ends run all the same: each holds a waiter that
        // must hear how it ended.
        jobArrived_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idleThreads_;
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        --outstanding_;
        ++finished_;
        jobFinished_.notify_all();
    }
}

}  // namespace amberglade

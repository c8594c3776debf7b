#pragma once

#include "amberglade/core/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace amberglade {

// The runtime's threads for blocking calls: a few, started as calls arrive and kept for the next.
// Calls beyond the threads wait their turn in order.
class Runtime::BlockingCalls {
public:
    static constexpr std::size_t maximumThreads = 4;

    ~BlockingCalls();

    void run(std::function<void()> job);
    // Blocks until one more call has finished, when any is outstanding; false when none is.
    bool waitForOneToFinish();

private:
    void serve();

    std::mutex mutex_;
    std::condition_variable jobArrived_;
    std::condition_variable jobFinished_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idleThreads_ = 0;
    std::size_t outstanding_ = 0;
    std::uint64_t finished_ = 0;
    bool stopping_ = false;
};

}  // namespace amberglade

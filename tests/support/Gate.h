#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace amberglade::testing {

// Holds the threads that wait on it, as slow work would, until the test opens it. Any thread.
class Gate {
public:
    // Blocks until the gate is open.
    void wait();
    // Blocks until at least `threads` threads wait on the gate (or passed it).
    void waitUntilHeld(int threads = 1);
    void open();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool isOpen_ = false;
};

// The threads of this process right now.
std::size_t threadCount();

}  // namespace amberglade::testing

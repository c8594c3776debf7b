#include "Gate.h"

#include <filesystem>
#include <iterator>
#include <thread>

namespace amberglade::testing {

void Gate::wait() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return isOpen_; });
}

void Gate::waitUntilHeld(int threads) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this, threads] { return held_ >= threads; });
}

void Gate::open() {
    {
        const std::lock_guard lock(mutex_);
        isOpen_ = true;
    }
    changed_.notify_all();
}

std::size_t threadCount() {
    // ThreadSanitizer starts a thread of its own along with the program's first one; a first thread
    // started and joined here makes that one part of every count, not of a test's later one.
    static const bool sanitizerThreadStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)sanitizerThreadStarted;
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

}  // namespace amberglade::testing

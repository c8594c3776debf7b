#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace amberglade {

// Work that blocks (waiting on captures, encoders or other queues) runs as a task on a thread of
// its own, so it never holds up a serial queue or the runtime's threads. A task may first wait for
// another one; chaining each task after the last keeps a series of them from overlapping.
class Task {
public:
    // Runs `body` on a new thread once `previous` (when given) has finished. `body` must not throw.
    static std::shared_ptr<Task> run(std::function<void()> body, std::shared_ptr<Task> previous = nullptr);

    // Blocks until the body has returned.
    void wait() const;
    bool isFinished() const;

    // Blocks until every task started so far, and every task those started, has finished.
    static void waitForAll();

private:
    void finish();

    mutable std::mutex mutex_;
    mutable std::condition_variable finished_;
    bool isFinished_ = false;
};

}  // namespace amberglade

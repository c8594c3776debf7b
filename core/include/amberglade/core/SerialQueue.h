#pragma once

#include "amberglade/core/Clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace amberglade {

// The io_context, threads and clock that serial queues run on.
// `Runtime::shared()` is production: a small thread pool and the steady clock. Tests build their
// own, with a virtual clock and, where they want full control, no threads at all (`runUntilIdle`).
class Runtime {
public:
    struct Options {
        unsigned threads = 4;
        Clock* clock = nullptr;  // nullptr: the runtime's own steady clock
    };

    explicit Runtime(Options options);
    Runtime() : Runtime(Options{}) {}
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    static Runtime& shared();

    boost::asio::io_context& io() { return io_; }
    Clock& clock() { return *clock_; }
    unsigned threadCount() const { return static_cast<unsigned>(threads_.size()); }

    // For runtimes without threads: runs ready handlers until none is left.
    void runUntilIdle();
    // For runtimes without threads and a virtual clock: advances it, settling work after each timer.
    void advance(Duration delta);

private:
    boost::asio::io_context io_;
    std::unique_ptr<Clock> ownClock_;
    Clock* clock_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// A piece of work that can be called off. A cancelled item never runs, even if its timer already fired.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> block) : block_(std::move(block)) {}
    void cancel();
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Runs the block unless cancelled; runs it at most once.
    void perform();

private:
    friend class SerialQueue;
    std::function<void()> block_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> performed_{false};
    std::shared_ptr<TimerHandle> timer_;
};

// Work runs one block at a time, in the order it was queued, on whichever runtime thread is free.
class SerialQueue {
public:
    explicit SerialQueue(std::string label, Runtime& runtime = Runtime::shared());
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    Runtime& runtime() const { return runtime_; }
    Clock& clock() const { return runtime_.clock(); }
    boost::asio::strand<boost::asio::io_context::executor_type>& executor() { return strand_; }

    // Always queues, never runs inline, even when called on this queue.
    void async(std::function<void()> block);
    std::shared_ptr<WorkItem> asyncAfter(Duration delay, std::function<void()> block);
    // Queues an item that may be cancelled before it runs.
    void async(const std::shared_ptr<WorkItem>& item);
    // Runs `block` on the queue and waits for it. Must not be called on the queue itself.
    void sync(const std::function<void()>& block);

    bool isCurrent() const;
    void assertCurrent() const;

private:
    std::string label_;
    Runtime& runtime_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
};

// The queue of code that must run on the main thread: `run()` serves it on the calling thread.
class MainQueue {
public:
    MainQueue(Clock* clock = nullptr);
    SerialQueue& queue() { return queue_; }
    Runtime& runtime() { return runtime_; }
    // Serves the queue on this thread until `stop()`.
    void run();
    void stop();

private:
    Runtime runtime_;
    SerialQueue queue_;
};

}  // namespace amberglade

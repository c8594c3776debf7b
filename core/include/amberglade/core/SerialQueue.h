#pragma once

#include "amberglade/core/Clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace amberglade {

class RuntimeClock;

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

    // Runs `job` on one of the runtime's blocking-call threads (started on first use, at most
    // four, shared by every caller), for calls that must stay off the queues. Counted as outstanding
    // until it returns, so `runUntilIdle` and `advance` wait for it. `job` must not throw.
    void runBlocking(std::function<void()> job);

    // For runtimes without threads: runs ready handlers until none is left and no blocking call
    // is outstanding. The calling thread is a runtime thread meanwhile: a handler that syncs aborts.
    void runUntilIdle();
    // For runtimes without threads and a virtual clock: advances it, settling work after each timer.
    void advance(Duration delta);

private:
    class BlockingCalls;

    boost::asio::io_context io_;
    std::once_flag blockingCallsStarted_;
    std::unique_ptr<BlockingCalls> blockingCalls_;
    std::unique_ptr<Clock> ownClock_;
    // Another's clock, through which this runtime's timers go so that they end with it.
    std::unique_ptr<RuntimeClock> givenClock_;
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
//
// The rule every queue lives by: code running on a runtime thread (a queue's block, a coroutine, a
// socket handler) never blocks on another queue. A runtime has a few threads for every queue of the
// process, so each thread that waits takes one of them away, and a handful of waits stops the whole
// host. Such code hops instead (`co_await onQueue(queue, block)`, Async.h) or posts and continues.
// `sync` is only for threads the runtime does not own: the GUI thread, a blocking worker, a test.
class SerialQueue {
public:
    explicit SerialQueue(std::string label, Runtime& runtime = Runtime::shared());
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Another handle on the same queue: blocks queued through either run one at a time, in order,
    // and each is current inside the other's blocks. For objects that may outlive the owner whose
    // queue they work on (a socket whose last datagram is still being handled, say).
    static SerialQueue sharing(const SerialQueue& queue);

    const std::string& label() const { return *label_; }
    Runtime& runtime() const { return runtime_; }
    Clock& clock() const { return runtime_.clock(); }
    boost::asio::strand<boost::asio::io_context::executor_type>& executor() { return strand_; }

    // Always queues, never runs inline, even when called on this queue.
    void async(std::function<void()> block);
    std::shared_ptr<WorkItem> asyncAfter(Duration delay, std::function<void()> block);
    // Queues an item that may be cancelled before it runs.
    void async(const std::shared_ptr<WorkItem>& item);
    // Runs `block` on the queue and waits for it, passing on what it throws. Only for threads the
    // runtime does not own, onto a queue that never waits itself: never on the queue itself (aborts),
    // and never on a runtime's thread (aborts, naming both queues, in builds with queue checks:
    // debug and test builds).
    void sync(const std::function<void()>& block);

    // True inside the queue's blocks, and, for a main queue an outside loop drives, anywhere on
    // the loop's thread.
    bool isCurrent() const;
    void assertCurrent() const;

private:
    friend class MainQueue;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    struct Sharing {};
    SerialQueue(const SerialQueue& queue, Sharing);
    // Called on the queuing thread after each block is queued, for a queue an outside loop serves.
    using WorkQueued = std::function<void()>;

    static void enqueue(Strand& strand, const WorkQueued& workQueued, const std::shared_ptr<const std::string>& label,
                        std::function<void()> block);

    // Shared with the blocks in flight, which name their queue should one of them break the rule above.
    std::shared_ptr<const std::string> label_;
    Runtime& runtime_;
    Strand strand_;
    WorkQueued workQueued_;
    // The thread of the loop that drives the queue: what that loop runs outside the queue's blocks
    // (a click, a timer of its own) cannot overlap them either, so it is on the queue as well.
    std::optional<std::thread::id> loopThread_;
};

// The queue of code that must run on the main thread. Either `run()` serves it on the calling
// thread, or an application's own event loop (Qt's, say) drives it: the loop hands in `wake`, which
// is called on any thread whenever work was queued, and answers by calling `runPending()` on the
// main thread. A driven queue serves queued blocks and delayed blocks; asio I/O objects belong on
// other queues, since nothing waits for their readiness on its behalf. A driven queue belongs to
// the thread that creates it, which must be the loop's thread.
class MainQueue {
public:
    using Wake = std::function<void()>;

    MainQueue(Clock* clock = nullptr);
    // Driven by an outside loop. Without a clock of its own the queue's timers wait on a thread of
    // their own, since nothing waits on the queue's io_context between calls to runPending().
    MainQueue(Wake wake, Clock* clock = nullptr);
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    SerialQueue& queue() { return queue_; }
    Runtime& runtime() { return runtime_; }
    // Serves the queue on this thread until `stop()`.
    void run();
    void stop();
    // Runs what is ready now on the calling thread, then returns without waiting for more.
    void runPending();

private:
    // Ends first (see the destructor): its pending timers still refer to the queue's runtime.
    std::unique_ptr<Runtime> timers_;
    Runtime runtime_;
    SerialQueue queue_;
};

}  // namespace amberglade

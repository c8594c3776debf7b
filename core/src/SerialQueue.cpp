#include "amberglade/core/SerialQueue.h"

#include "BlockingCalls.h"
#include "RuntimeClock.h"
#include "SteadyClock.h"
#include "amberglade/core/VirtualClock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

namespace amberglade {

namespace {
// Set on the threads a runtime starts for its io_context, and on a thread while it drives a runtime
// without threads: the threads that must never wait on a queue.
thread_local bool isRuntimeThread = false;

// Marks the thread that drives a runtime without threads as a runtime thread while it does.
class DrivingRuntime {
public:
    DrivingRuntime() : previous_(std::exchange(isRuntimeThread, true)) {}
    ~DrivingRuntime() { isRuntimeThread = previous_; }
    DrivingRuntime(const DrivingRuntime&) = delete;
    DrivingRuntime& operator=(const DrivingRuntime&) = delete;

private:
    bool previous_;
};

#ifdef AMBERGLADE_QUEUE_CHECKS
// The label of the queue whose block runs on this thread, if one does.
thread_local const std::string* runningLabel = nullptr;

class RunningLabel {
public:
    explicit RunningLabel(const std::string* label) : previous_(std::exchange(runningLabel, label)) {}
    ~RunningLabel() { runningLabel = previous_; }
    RunningLabel(const RunningLabel&) = delete;
    RunningLabel& operator=(const RunningLabel&) = delete;

private:
    const std::string* previous_;
};
#endif
}  // namespace

Runtime::Runtime(Options options)
    : ownClock_(options.clock ? nullptr : std::make_unique<SteadyClock>(io_)),
      givenClock_(options.clock ? std::make_unique<RuntimeClock>(*options.clock) : nullptr),
      clock_(options.clock ? static_cast<Clock*>(givenClock_.get()) : ownClock_.get()),
      work_(boost::asio::make_work_guard(io_)) {
    // The io_context opens its reactor (an epoll, a timerfd and an eventfd) on the first timer or
    // socket. Opened now, while the process starts, a timer made later cannot fail for want of a
    // descriptor: it would throw inside whatever block made it, on a thread nothing catches on.
    boost::asio::steady_timer opensTheReactor(io_);
    threads_.reserve(options.threads);
    for (unsigned i = 0; i < options.threads; ++i) {
        threads_.emplace_back([this] {
            isRuntimeThread = true;
            io_.run();
        });
    }
}

Runtime::~Runtime() {
    // The threads end first: a block still running may hand calls to the blocking threads until it
    // returns. Those calls then finish; what they post back is dropped with the io_context's other
    // work, as nothing runs it any more.
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    // Timers another clock still holds carry this runtime's queues, which must go before its io_context.
    if (givenClock_) givenClock_->end();
    blockingCalls_.reset();
}

Runtime& Runtime::shared() {
    // Never destroyed: queues may still post work while static objects are torn down at exit.
    static Runtime* runtime = new Runtime(Options{});
    return *runtime;
}

void Runtime::runBlocking(std::function<void()> job) {
    std::call_once(blockingCallsStarted_, [this] { blockingCalls_ = std::make_unique<BlockingCalls>(); });
    blockingCalls_->run(std::move(job));
}

void Runtime::runUntilIdle() {
    assert(threads_.empty() && "runUntilIdle is for runtimes without threads");
    // The caller runs the queues' blocks meanwhile: a wait there would hang as surely as on a thread of
    // the runtime's own, so it is checked as one.
    const DrivingRuntime driving;
    do {
        while (io_.poll() > 0) {}
        io_.restart();
        // A finished call has posted its result by then, so the next round runs it.
    } while (blockingCalls_ && blockingCalls_->waitForOneToFinish());
}

void Runtime::advance(Duration delta) {
    auto* virtualClock = givenClock_ ? dynamic_cast<VirtualClock*>(&givenClock_->wrapped()) : nullptr;
    assert(virtualClock && "advance needs a runtime built on a VirtualClock");
    runUntilIdle();
    virtualClock->advance(delta, [this] { runUntilIdle(); });
    runUntilIdle();
}

void WorkItem::cancel() {
    cancelled_.store(true, std::memory_order_release);
    if (timer_) timer_->cancel();
}

void WorkItem::perform() {
    if (isCancelled()) return;
    if (performed_.exchange(true, std::memory_order_acq_rel)) return;
    block_();
}

SerialQueue::SerialQueue(std::string label, Runtime& runtime)
    : label_(std::make_shared<const std::string>(std::move(label))),
      runtime_(runtime),
      strand_(boost::asio::make_strand(runtime.io())) {}

SerialQueue::SerialQueue(const SerialQueue& queue, Sharing)
    : label_(queue.label_),
      runtime_(queue.runtime_),
      strand_(queue.strand_),
      workQueued_(queue.workQueued_),
      loopThread_(queue.loopThread_) {}

SerialQueue SerialQueue::sharing(const SerialQueue& queue) { return SerialQueue(queue, Sharing{}); }

void SerialQueue::enqueue(Strand& strand, const WorkQueued& workQueued,
                          [[maybe_unused]] const std::shared_ptr<const std::string>& label,
                          std::function<void()> block) {
#ifdef AMBERGLADE_QUEUE_CHECKS
    boost::asio::post(strand, [label, block = std::move(block)] {
        const RunningLabel running(label.get());
        block();
    });
#else
    boost::asio::post(strand, std::move(block));
#endif
    if (workQueued) workQueued();
}

void SerialQueue::async(std::function<void()> block) { enqueue(strand_, workQueued_, label_, std::move(block)); }

void SerialQueue::async(const std::shared_ptr<WorkItem>& item) {
    enqueue(strand_, workQueued_, label_, [item] { item->perform(); });
}

std::shared_ptr<WorkItem> SerialQueue::asyncAfter(Duration delay, std::function<void()> block) {
    auto item = std::make_shared<WorkItem>(std::move(block));
    // The timer's callback only hops onto the queue; whether the item still runs is decided there,
    // so a cancel that lands after the timer fired still wins.
    item->timer_ =
        runtime_.clock().schedule(delay, [item, strand = strand_, workQueued = workQueued_, label = label_]() mutable {
            enqueue(strand, workQueued, label, [item] { item->perform(); });
        });
    return item;
}

void SerialQueue::sync(const std::function<void()>& block) {
    if (isCurrent()) {
        std::fprintf(stderr, "SerialQueue::sync called on its own queue %s\n", label_->c_str());
        std::abort();
    }
#ifdef AMBERGLADE_QUEUE_CHECKS
    if (isRuntimeThread) {
        std::fprintf(stderr,
                     "SerialQueue::sync onto %s from a runtime thread, in %s: a runtime thread never waits on a "
                     "queue; hop with onQueue or post instead\n",
                     label_->c_str(), runningLabel ? runningLabel->c_str() : "a coroutine or handler of no queue");
        std::abort();
    }
#endif
    std::promise<void> done;
    enqueue(strand_, workQueued_, label_, [&] {
        try {
            block();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

bool SerialQueue::isCurrent() const {
    return strand_.running_in_this_thread() || (loopThread_ && *loopThread_ == std::this_thread::get_id());
}

void SerialQueue::assertCurrent() const {
    if (!isCurrent()) {
        std::fprintf(stderr, "Expected to run on queue %s\n", label_->c_str());
        std::abort();
    }
}

MainQueue::MainQueue(Clock* clock)
    : runtime_(Runtime::Options{0, clock}), queue_("com.brel.amberglade.main", runtime_) {}

MainQueue::MainQueue(Wake wake, Clock* clock)
    : timers_(clock ? nullptr : std::make_unique<Runtime>(Runtime::Options{1, nullptr})),
      runtime_(Runtime::Options{0, clock ? clock : &timers_->clock()}),
      queue_("com.brel.amberglade.main", runtime_) {
    queue_.workQueued_ = std::move(wake);
    queue_.loopThread_ = std::this_thread::get_id();
}

MainQueue::~MainQueue() { timers_.reset(); }

void MainQueue::run() {
    runtime_.io().restart();
    runtime_.io().run();
}

void MainQueue::stop() { runtime_.io().stop(); }

void MainQueue::runPending() {
    runtime_.io().restart();
    runtime_.io().poll();
}

}  // namespace amberglade

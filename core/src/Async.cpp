#include "amberglade/core/Async.h"

#include "amberglade/core/Log.h"

#include <boost/asio/detached.hpp>

#include <atomic>

namespace amberglade {

namespace {
const Logger& asyncLog() {
    static const Logger logger("async");
    return logger;
}
}  // namespace

Awaitable<> whenAll(std::vector<Awaitable<>> tasks) {
    if (tasks.empty()) co_return;
    struct Join {
        std::mutex mutex;
        std::size_t left = 0;
        std::exception_ptr firstError;
        Completion<> allEnded;
    };
    auto join = std::make_shared<Join>();
    join->left = tasks.size();
    auto allEnded = join->allEnded.wait();
    const auto executor = co_await boost::asio::this_coro::executor;
    for (auto& task : tasks) {
        boost::asio::co_spawn(executor, std::move(task), [join](std::exception_ptr error) {
            std::lock_guard lock(join->mutex);
            if (error && !join->firstError) join->firstError = error;
            if (--join->left == 0) join->allEnded.resolve();
        });
    }
    co_await std::move(allEnded);
    if (join->firstError) std::rethrow_exception(join->firstError);
}

void spawnDetached(const boost::asio::any_io_executor& executor, Awaitable<> task, std::string what) {
    boost::asio::co_spawn(executor, std::move(task), [what = std::move(what)](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& exception) {
            asyncLog().error("{} ended with an error: {}", what, exception.what());
        } catch (...) {
            asyncLog().error("{} ended with an unknown error", what);
        }
    });
}

void Cancellation::cancel() {
    std::map<Token, std::function<void()>> actions;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        actions.swap(actions_);
    }
    for (auto& [token, action] : actions) action();
}

bool Cancellation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

Cancellation::Token Cancellation::onCancel(std::function<void()> action) {
    std::unique_lock lock(mutex_);
    const auto token = nextToken_++;
    if (!cancelled_) {
        actions_.emplace(token, std::move(action));
        return token;
    }
    lock.unlock();
    action();
    return token;
}

void Cancellation::forget(Token token) {
    std::lock_guard lock(mutex_);
    actions_.erase(token);
}

Awaitable<bool> sleepFor(Clock& clock, Duration delay, std::shared_ptr<Cancellation> cancellation) {
    // Both the timer and the cancellation may resolve it, from their own threads; the first wins.
    auto completion = std::make_shared<Completion<bool>>();
    auto woken = completion->wait();
    auto timer = clock.schedule(delay, [completion] { completion->resolve(true); });
    std::optional<Cancellation::Token> token;
    if (cancellation) {
        token = cancellation->onCancel([completion, timer] {
            timer->cancel();
            completion->resolve(false);
        });
    }
    // Only the timer and the cancellation hold it now: should both go away unfired, the waiter hears
    // of it instead of waiting on a completion it keeps alive itself.
    completion.reset();
    const bool slept = co_await std::move(woken);
    if (token) cancellation->forget(*token);
    timer->cancel();
    co_return slept;
}

struct RepeatingTimer::State {
    State(SerialQueue& onQueue, Duration period, Duration firstDeadline, std::function<void()> onTick)
        : queue(onQueue), interval(period), deadline(firstDeadline), tick(std::move(onTick)) {}

    SerialQueue& queue;
    Duration interval;
    Duration deadline;
    std::function<void()> tick;
    // Read on the queue; set there too, or by an owner being destroyed on another thread.
    std::atomic<bool> cancelled{false};
    std::mutex nextMutex;
    std::shared_ptr<WorkItem> next;
};

RepeatingTimer::RepeatingTimer(SerialQueue& queue, Duration interval, std::function<void()> tick)
    : RepeatingTimer(queue, interval, interval, std::move(tick)) {}

RepeatingTimer::RepeatingTimer(SerialQueue& queue, Duration firstDelay, Duration interval, std::function<void()> tick)
    : state_(std::make_shared<State>(queue, interval, queue.clock().now() + firstDelay, std::move(tick))) {
    scheduleNext(state_);
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() {
    state_->cancelled = true;
    std::lock_guard lock(state_->nextMutex);
    if (state_->next) state_->next->cancel();
}

void RepeatingTimer::scheduleNext(const std::shared_ptr<State>& state) {
    const auto now = state->queue.clock().now();
    const auto delay = state->deadline > now ? state->deadline - now : Duration::zero();
    std::weak_ptr<State> weak = state;
    auto next = state->queue.asyncAfter(delay, [weak] {
        const auto live = weak.lock();
        if (!live || live->cancelled) return;
        const auto firedAt = live->queue.clock().now();
        while (live->deadline <= firedAt) live->deadline += live->interval;
        scheduleNext(live);
        // The tick may cancel the timer or destroy it; it runs last and touches nothing after.
        auto tick = live->tick;
        tick();
    });
    std::lock_guard lock(state->nextMutex);
    state->next = std::move(next);
    // A cancel from another thread may have come between the check in the tick and now.
    if (state->cancelled) state->next->cancel();
}

}  // namespace amberglade

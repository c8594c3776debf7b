#pragma once

// Asio's coroutine support, with the pieces Boost 1.74 lacks: a completion any thread may resolve,
// waiting for several coroutines, repeating and cancellable timers on the injectable clock, and
// blocking calls moved off the serial queues.
//
// g++ 12 needs <utility> before Asio's awaitable.hpp; clang 14 is told that coroutines exist by the
// compile definitions AmbergladeCore exports (they must precede every Asio include, not only this one).
#include <utility>

#include "amberglade/core/Clock.h"
#include "amberglade/core/SerialQueue.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace amberglade {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

// What a waiter of a `Completion` gets when the completion is destroyed without being resolved.
class CompletionAbandoned : public std::runtime_error {
public:
    CompletionAbandoned() : std::runtime_error("completion abandoned") {}
};

// The resolving side of one result that one coroutine awaits. Resolved at most once, from any
// thread; the waiter resumes through its own executor (its strand), never on the resolving thread.
// Waiting after the result arrived returns at once. Destroyed unresolved, it resumes the waiter with
// `CompletionAbandoned`. Move-only; `wait()` may be called once. `T` is void or default-constructible.
template <class T = void>
class Completion {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    using Signature = std::conditional_t<std::is_void_v<T>, void(std::exception_ptr), void(std::exception_ptr, Value)>;

    struct Outcome {
        std::exception_ptr error;
        Value value{};
    };

    struct State {
        std::mutex mutex;
        std::optional<Outcome> outcome;
        std::function<void(Outcome)> waiter;
        bool settled = false;
    };

    // Hands the outcome to the awaiting coroutine through a post to its executor. The handler is
    // move-only, so it is shared to fit std::function.
    template <class Handler>
    static std::function<void(Outcome)> deliveryTo(Handler handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        return [executor, shared](Outcome outcome) {
            boost::asio::post(executor, [shared, outcome = std::move(outcome)]() mutable {
                if constexpr (std::is_void_v<T>) {
                    (*shared)(outcome.error);
                } else {
                    (*shared)(outcome.error, std::move(outcome.value));
                }
            });
        };
    }

public:
    Completion() : state_(std::make_shared<State>()) {}
    ~Completion() {
        if (state_) fail(std::make_exception_ptr(CompletionAbandoned{}));
    }
    Completion(Completion&&) noexcept = default;
    Completion& operator=(Completion&& other) noexcept {
        if (this != &other) {
            if (state_) fail(std::make_exception_ptr(CompletionAbandoned{}));
            state_ = std::move(other.state_);
        }
        return *this;
    }

    // False when the completion was already resolved (the value is then dropped).
    template <class... V>
    bool resolve(V&&... value) {
        if constexpr (std::is_void_v<T>) {
            static_assert(sizeof...(V) == 0);
            return settle(Outcome{});
        } else {
            return settle(Outcome{nullptr, Value(std::forward<V>(value)...)});
        }
    }
    bool fail(std::exception_ptr error) { return settle(Outcome{std::move(error)}); }

    // The awaitable of the result; rethrows what `fail` was given. It holds the shared state, so
    // the completion may go away before the waiter runs.
    Awaitable<T> wait() {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
            [state = state_](auto handler) {
                auto deliver = deliveryTo(std::move(handler));
                std::unique_lock lock(state->mutex);
                if (!state->outcome) {
                    state->waiter = std::move(deliver);
                    return;
                }
                auto outcome = std::move(*state->outcome);
                state->outcome.reset();
                lock.unlock();
                deliver(std::move(outcome));
            },
            boost::asio::use_awaitable);
    }

private:
    bool settle(Outcome outcome) {
        std::unique_lock lock(state_->mutex);
        if (state_->settled) return false;
        state_->settled = true;
        auto waiter = std::move(state_->waiter);
        if (!waiter) {
            state_->outcome = std::move(outcome);
            return true;
        }
        lock.unlock();
        waiter(std::move(outcome));
        return true;
    }

    std::shared_ptr<State> state_;
};

// Runs `task` on `executor` (a queue's strand, say) and resumes the awaiting coroutine on its own
// executor, with the task's result or its exception. Asio would otherwise resume the awaiter on the
// task's executor, inside that queue's turn, where a synchronous call into the same queue waits on
// itself.
template <class T, class Executor>
Awaitable<T> runOn(Executor executor, Awaitable<T> task) {
    const auto caller = co_await boost::asio::this_coro::executor;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await boost::asio::co_spawn(executor, std::move(task), boost::asio::use_awaitable);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await boost::asio::post(caller, boost::asio::use_awaitable);
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await boost::asio::co_spawn(executor, std::move(task), boost::asio::use_awaitable));
        } catch (...) {
            failure = std::current_exception();
        }
        co_await boost::asio::post(caller, boost::asio::use_awaitable);
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

// Runs `tasks` concurrently on the awaiting coroutine's executor and returns when every one has
// ended; then rethrows the first exception one of them threw, if any.
Awaitable<> whenAll(std::vector<Awaitable<>> tasks);

// Starts `task` on `executor` without waiting for it. An exception leaving it is logged under
// `what`, never lost silently and never thrown into the executor.
void spawnDetached(const boost::asio::any_io_executor& executor, Awaitable<> task, std::string what);

// A switch that stops waits from any thread. Cancelling runs every registered action once, on the
// cancelling thread; registering after the cancel runs the action at once.
class Cancellation {
public:
    using Token = std::uint64_t;

    void cancel();
    bool isCancelled() const;
    Token onCancel(std::function<void()> action);
    void forget(Token token);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    Token nextToken_ = 0;
    std::map<Token, std::function<void()>> actions_;
};

// Waits `delay` on `clock`, resuming on the awaiting coroutine's executor. True when the time
// passed, false when `cancellation` (optional) was cancelled first.
Awaitable<bool> sleepFor(Clock& clock, Duration delay, std::shared_ptr<Cancellation> cancellation = {});

// Calls `tick` on `queue` every `interval`, first `interval` after construction. Deadlines advance
// by whole intervals from the start, so a late tick does not push the later ones back (ticks that
// fell due together run once). Construct and cancel on `queue`; destroy there or, for an owner
// going away, on any thread. After `cancel()` or destruction no tick runs, not even one already due.
class RepeatingTimer {
public:
    RepeatingTimer(SerialQueue& queue, Duration interval, std::function<void()> tick);
    // The same with the first tick `firstDelay` after construction (zero: as soon as the queue is free).
    RepeatingTimer(SerialQueue& queue, Duration firstDelay, Duration interval, std::function<void()> tick);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void cancel();

private:
    struct State;
    static void scheduleNext(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

// The hop by which a coroutine reads or changes a queue's state: runs `block` on `queue` and resumes
// the awaiting coroutine on its own executor with what the block returned, or rethrows what it
// threw. No thread waits meanwhile, which is what sets it apart from `SerialQueue::sync`. The block
// may capture the coroutine's locals by reference: the coroutine stays suspended until it has run.
// Throws `CompletionAbandoned` when the queue's runtime ends before the block ran. The result type
// is void or default-constructible.
template <class Block>
auto onQueue(SerialQueue& queue, Block block) -> Awaitable<std::invoke_result_t<Block&>> {
    using Result = std::invoke_result_t<Block&>;
    auto completion = std::make_shared<Completion<Result>>();
    auto waiting = completion->wait();
    queue.async([completion, block = std::move(block)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                block();
                completion->resolve();
            } else {
                completion->resolve(block());
            }
        } catch (...) {
            completion->fail(std::current_exception());
        }
    });
    completion.reset();
    co_return co_await std::move(waiting);
}

// Calls `blocking` on a worker thread of `runtime` and resumes the awaiting coroutine on its own
// executor with the result (or the exception). The runtime counts the call as outstanding work, so
// `Runtime::runUntilIdle` and `advance` wait for it to settle.
template <class Function>
auto offload(Runtime& runtime, Function blocking) -> Awaitable<std::invoke_result_t<Function>> {
    using Result = std::invoke_result_t<Function>;
    auto completion = std::make_shared<Completion<Result>>();
    auto waiting = completion->wait();
    runtime.runBlocking([completion, blocking = std::move(blocking)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                blocking();
                completion->resolve();
            } else {
                completion->resolve(blocking());
            }
        } catch (...) {
            completion->fail(std::current_exception());
        }
    });
    completion.reset();
    co_return co_await std::move(waiting);
}

}  // namespace amberglade

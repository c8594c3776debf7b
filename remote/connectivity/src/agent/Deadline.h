#pragma once

// A wait with a deadline on the agent's queue, for the relay: its answers must not hold up an answer
// to the peer for longer than the agent allows, however slowly the server replies.
#include "amberglade/core/Async.h"
#include "amberglade/core/SerialQueue.h"

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace amberglade::connectivity::agent {

// Awaits `task` until `deadline` on `queue`'s clock: its value (true for a task without one), or none
// when the deadline came first. The task then runs on unawaited, to its own end; what it throws
// before the deadline is rethrown. Called on `queue`.
template <class T>
Awaitable<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> untilDeadline(SerialQueue& queue,
                                                                                       Awaitable<T> task,
                                                                                       Duration deadline) {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    auto outcome = std::make_shared<Completion<std::optional<Value>>>();
    auto running = [](std::shared_ptr<Completion<std::optional<Value>>> result, Awaitable<T> work) -> Awaitable<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
                result->resolve(true);
            } else {
                auto value = co_await std::move(work);
                result->resolve(std::move(value));
            }
        } catch (...) {
            result->fail(std::current_exception());
        }
    };
    spawnDetached(queue.executor(), running(outcome, std::move(task)), "a relay step with a deadline");
    const auto timer =
        queue.asyncAfter(deadline - queue.clock().now(), [outcome] { outcome->resolve(std::optional<Value>()); });
    auto waiting = outcome->wait();
    auto value = co_await std::move(waiting);
    timer->cancel();
    co_return value;
}

}  // namespace amberglade::connectivity::agent

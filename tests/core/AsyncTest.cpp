#include "amberglade/core/Async.h"
#include "amberglade/core/Log.h"
#include "amberglade/core/VirtualClock.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace amberglade {
namespace {

using namespace std::chrono_literals;

// A thread-less runtime on a virtual clock, with one queue to run coroutines on.
struct VirtualTime {
    VirtualClock clock;
    Runtime runtime{Runtime::Options{0, &clock}};
    SerialQueue queue{"test.async", runtime};

    template <class T>
    std::shared_ptr<std::optional<T>> start(Awaitable<T> task) {
        auto result = std::make_shared<std::optional<T>>();
        boost::asio::co_spawn(queue.executor(), std::move(task), [result](std::exception_ptr error, T value) {
            if (error) std::rethrow_exception(error);
            *result = std::move(value);
        });
        runtime.runUntilIdle();
        return result;
    }
};

TEST(Completion, ResolvedOnAnotherThreadResumesTheWaiterOnItsOwnQueue) {
    Runtime runtime(Runtime::Options{2, nullptr});
    SerialQueue queue("test.completion", runtime);
    Completion<int> completion;
    auto waiting = completion.wait();
    auto done = boost::asio::co_spawn(
        queue.executor(),
        [&]() -> Awaitable<std::pair<int, bool>> {
            const int value = co_await std::move(waiting);
            co_return std::pair{value, queue.isCurrent()};
        },
        boost::asio::use_future);
    std::thread([&] { EXPECT_TRUE(completion.resolve(7)); }).join();
    const auto [value, onQueue] = done.get();
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(onQueue);
}

TEST(Completion, KeepsTheFirstOutcomeAndDeliversOneThatCameBeforeTheWait) {
    VirtualTime time;
    Completion<std::string> completion;
    EXPECT_TRUE(completion.resolve("first"));
    EXPECT_FALSE(completion.resolve("second"));
    EXPECT_FALSE(completion.fail(std::make_exception_ptr(std::runtime_error("late"))));
    const auto result = time.start(completion.wait());
    EXPECT_EQ(result->value_or(""), "first");
}

TEST(Completion, DestroyedUnresolvedResumesTheWaiterWithAnError) {
    VirtualTime time;
    auto completion = std::make_unique<Completion<int>>();
    auto outcome = std::make_shared<std::string>("waiting");
    boost::asio::co_spawn(time.queue.executor(), completion->wait(), [outcome](std::exception_ptr error, int) {
        try {
            if (error) std::rethrow_exception(error);
            *outcome = "value";
        } catch (const CompletionAbandoned&) {
            *outcome = "abandoned";
        }
    });
    time.runtime.runUntilIdle();
    EXPECT_EQ(*outcome, "waiting");
    completion.reset();
    time.runtime.runUntilIdle();
    EXPECT_EQ(*outcome, "abandoned");
}

TEST(Completion, FailureIsRethrownToTheWaiter) {
    VirtualTime time;
    Completion<> completion;
    completion.fail(std::make_exception_ptr(std::invalid_argument("no")));
    auto future = boost::asio::co_spawn(time.queue.executor(), completion.wait(), boost::asio::use_future);
    time.runtime.runUntilIdle();
    EXPECT_THROW(future.get(), std::invalid_argument);
}

TEST(SleepFor, WakesAtTheDeadlineOrAtOnceWhenCancelled) {
    struct Case {
        const char* name;
        bool cancelBefore;
        Duration cancelAt;  // zero: never cancelled while sleeping
        Duration wokenAt;
        bool slept;
    };
    const Case cases[] = {
        {"sleeps the whole delay", false, 0s, 10s, true},
        {"cancelled while sleeping", false, 4s, 4s, false},
        {"cancelled before", true, 0s, 0s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTime time;
        auto cancellation = std::make_shared<Cancellation>();
        if (c.cancelBefore) cancellation->cancel();
        const auto start = time.clock.now();
        std::optional<Duration> wokenAfter;
        std::optional<bool> slept;
        boost::asio::co_spawn(
            time.queue.executor(),
            [&]() -> Awaitable<> {
                slept = co_await sleepFor(time.clock, 10s, cancellation);
                wokenAfter = time.clock.now() - start;
            },
            boost::asio::detached);
        time.runtime.runUntilIdle();
        if (c.cancelAt > 0s) {
            time.runtime.advance(c.cancelAt - 1ms);
            EXPECT_FALSE(slept);
            time.runtime.advance(1ms);
            cancellation->cancel();
            time.runtime.runUntilIdle();
        } else if (!c.cancelBefore) {
            time.runtime.advance(c.wokenAt - 1ms);
            EXPECT_FALSE(slept);
            time.runtime.advance(1ms);
        }
        ASSERT_TRUE(slept.has_value());
        EXPECT_EQ(*slept, c.slept);
        EXPECT_EQ(*wokenAfter, c.wokenAt);
        EXPECT_EQ(time.clock.pendingTimers(), 0u);
    }
}

TEST(WhenAll, ReturnsAfterTheLastTaskAndRethrowsTheFirstErrorThen) {
    VirtualTime time;
    std::vector<int> ended;
    auto sleeper = [&](int seconds, bool fails) -> Awaitable<> {
        co_await sleepFor(time.clock, std::chrono::seconds(seconds));
        ended.push_back(seconds);
        if (fails) throw std::runtime_error("task " + std::to_string(seconds));
    };
    std::vector<Awaitable<>> tasks;
    tasks.push_back(sleeper(3, false));
    tasks.push_back(sleeper(1, true));
    tasks.push_back(sleeper(2, false));
    auto future = boost::asio::co_spawn(time.queue.executor(), whenAll(std::move(tasks)), boost::asio::use_future);
    time.runtime.advance(2s);
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    time.runtime.advance(1s);
    EXPECT_EQ(ended, (std::vector<int>{1, 2, 3}));
    try {
        future.get();
        ADD_FAILURE() << "the failing task's error was lost";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "task 1");
    }
}

TEST(RepeatingTimer, TicksOnItsDeadlinesAndOnceForTicksThatFellDueTogether) {
    VirtualTime time;
    const auto start = time.clock.now();
    std::vector<Duration> ticks;
    std::optional<RepeatingTimer> timer;
    time.queue.async([&] { timer.emplace(time.queue, 240s, [&] { ticks.push_back(time.clock.now() - start); }); });
    time.runtime.advance(480s);
    EXPECT_EQ(ticks, (std::vector<Duration>{240s, 480s}));
    // The queue falls behind by two and a half intervals: one tick, and the next keeps to the grid.
    time.clock.advance(600s);
    time.runtime.runUntilIdle();
    ASSERT_EQ(ticks.size(), 3u);
    EXPECT_EQ(ticks[2], 1080s);
    time.runtime.advance(120s);
    EXPECT_EQ(ticks.back(), 1200s);
    time.queue.async([&] { timer->cancel(); });
    time.runtime.advance(1000s);
    EXPECT_EQ(ticks.size(), 4u);
}

TEST(RepeatingTimer, AFirstDelayOfZeroTicksAtOnceThenKeepsTheInterval) {
    VirtualTime time;
    const auto start = time.clock.now();
    std::vector<Duration> ticks;
    std::optional<RepeatingTimer> timer;
    time.queue.async([&] { timer.emplace(time.queue, 0s, 100ms, [&] { ticks.push_back(time.clock.now() - start); }); });
    time.runtime.advance(250ms);
    EXPECT_EQ(ticks, (std::vector<Duration>{0ms, 100ms, 200ms}));
    time.queue.async([&] { timer.reset(); });
    time.runtime.runUntilIdle();
}

TEST(RepeatingTimer, CancelledInsideItsTickNeverTicksAgain) {
    VirtualTime time;
    int ticks = 0;
    std::unique_ptr<RepeatingTimer> timer;
    time.queue.async([&] {
        timer = std::make_unique<RepeatingTimer>(time.queue, 1s, [&] {
            ++ticks;
            timer.reset();
        });
    });
    time.runtime.advance(10s);
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(time.clock.pendingTimers(), 0u);
}

TEST(Offload, RunsOffTheQueueAndSettlesBeforeRunUntilIdleReturns) {
    VirtualTime time;
    const auto caller = std::this_thread::get_id();
    std::optional<std::thread::id> ranOn;
    auto result = time.start([&]() -> Awaitable<int> {
        const int value = co_await offload(time.runtime, [&] {
            ranOn = std::this_thread::get_id();
            std::this_thread::sleep_for(20ms);
            return 42;
        });
        EXPECT_TRUE(time.queue.isCurrent());
        co_return value;
    }());
    EXPECT_EQ(result->value_or(0), 42);
    EXPECT_NE(ranOn, caller);

    auto failed = boost::asio::co_spawn(time.queue.executor(),
                                        offload(time.runtime, []() -> int { throw std::out_of_range("blocked"); }),
                                        boost::asio::use_future);
    time.runtime.runUntilIdle();
    EXPECT_THROW(failed.get(), std::out_of_range);
}

TEST(RunOn, TheAwaiterGoesOnOnItsOwnQueueOutsideTheTasksTurn) {
    Runtime runtime(Runtime::Options{2, nullptr});
    SerialQueue caller("test.caller", runtime);
    SerialQueue owner("test.owner", runtime);
    auto value = [&]() -> Awaitable<int> { co_return owner.isCurrent() ? 7 : 0; };
    auto failing = [&]() -> Awaitable<> {
        throw std::out_of_range("refused");
        co_return;
    };
    auto done = boost::asio::co_spawn(
        caller.executor(),
        [&]() -> Awaitable<std::string> {
            const int result = co_await runOn(owner.executor(), value());
            EXPECT_FALSE(owner.isCurrent());
            std::string failure;
            try {
                co_await runOn(owner.executor(), failing());
            } catch (const std::out_of_range& error) {
                failure = error.what();
            }
            co_return std::to_string(result) + (caller.isCurrent() ? " on the caller " : " elsewhere ") + failure;
        },
        boost::asio::use_future);
    EXPECT_EQ(done.get(), "7 on the caller refused");
}

TEST(OnQueue, RunsTheBlockOnTheQueueAndResumesTheCallerOnItsOwnWithTheOutcome) {
    Runtime runtime(Runtime::Options{2, nullptr});
    SerialQueue caller("test.caller", runtime);
    SerialQueue owner("test.owner", runtime);
    int state = 0;
    auto done = boost::asio::co_spawn(
        caller.executor(),
        [&]() -> Awaitable<std::string> {
            const int seen = co_await onQueue(owner, [&] {
                EXPECT_TRUE(owner.isCurrent());
                return ++state;
            });
            const bool backOnCaller = caller.isCurrent() && !owner.isCurrent();
            co_await onQueue(owner, [&] { state += 10; });
            std::string failure;
            try {
                co_await onQueue(owner, []() -> int { throw std::out_of_range("refused"); });
            } catch (const std::out_of_range& error) {
                failure = error.what();
            }
            co_return std::to_string(seen) + (backOnCaller ? " back " : " elsewhere ") + failure;
        },
        boost::asio::use_future);
    EXPECT_EQ(done.get(), "1 back refused");
    EXPECT_EQ(state, 11);
}

// Waits through `sync` would take the only thread away from the queue they wait for.
TEST(OnQueue, ManyCoroutinesHoppingOntoOneQueueAllFinishOnASingleThread) {
    Runtime runtime(Runtime::Options{1, nullptr});
    SerialQueue guarded("test.guarded", runtime);
    int entries = 0;
    std::vector<std::future<int>> finished;
    for (int i = 0; i < 16; ++i) {
        finished.push_back(boost::asio::co_spawn(
            boost::asio::make_strand(runtime.io()),
            [&]() -> Awaitable<int> { co_return co_await onQueue(guarded, [&] { return ++entries; }); },
            boost::asio::use_future));
    }
    std::set<int> seen;
    for (auto& each : finished) {
        ASSERT_EQ(each.wait_for(10s), std::future_status::ready);
        seen.insert(each.get());
    }
    EXPECT_EQ(seen.size(), 16u);
}

TEST(SpawnDetached, LogsAnExceptionThatLeavesTheCoroutine) {
    VirtualTime time;
    Log::startRecording();
    spawnDetached(
        time.queue.executor(),
        []() -> Awaitable<> {
            throw std::runtime_error("gone wrong");
            co_return;
        }(),
        "the refresh");
    time.runtime.runUntilIdle();
    const auto records = Log::recorded();
    Log::stopRecording();
    const bool logged = std::any_of(records.begin(), records.end(), [](const LogRecord& record) {
        return record.level == LogLevel::error && record.message == "the refresh ended with an error: gone wrong";
    });
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace amberglade

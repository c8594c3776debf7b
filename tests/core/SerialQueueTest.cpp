#include "amberglade/core/SerialQueue.h"
#include "amberglade/core/VirtualClock.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace amberglade {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsBlocksOneAtATimeInOrderOnAThreadPool) {
    Runtime runtime(Runtime::Options{4, nullptr});
    SerialQueue queue("test.order", runtime);
    std::vector<int> seen;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 2000; ++i) {
        queue.async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);  // unsynchronised on purpose: the queue is the only guard
            running.fetch_sub(1);
        });
    }
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 2000u);
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, AsyncFromTheQueueItselfIsQueuedNotRunInline) {
    Runtime runtime(Runtime::Options{0, nullptr});
    SerialQueue queue("test.inline", runtime);
    std::vector<std::string> order;
    queue.async([&] {
        queue.async([&] { order.push_back("inner"); });
        order.push_back("outer");
    });
    runtime.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

TEST(SerialQueue, KnowsWhetherItIsCurrent) {
    Runtime runtime(Runtime::Options{2, nullptr});
    SerialQueue first("test.first", runtime);
    SerialQueue second("test.second", runtime);
    bool onFirst = false, onSecondFromFirst = true;
    first.sync([&] {
        onFirst = first.isCurrent();
        onSecondFromFirst = second.isCurrent();
    });
    EXPECT_TRUE(onFirst);
    EXPECT_FALSE(onSecondFromFirst);
    EXPECT_FALSE(first.isCurrent());
}

TEST(SerialQueue, SyncPassesExceptionsToTheCaller) {
    Runtime runtime(Runtime::Options{1, nullptr});
    SerialQueue queue("test.throw", runtime);
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(SerialQueueDeathTest, SyncOnItsOwnQueueAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Runtime runtime(Runtime::Options{1, nullptr});
            SerialQueue queue("test.deadlock", runtime);
            queue.sync([&] { queue.sync([] {}); });
        },
        "own queue");
}

// The rule the whole house keeps: a runtime thread never waits on a queue. The check finds every place
// that breaks it in a test run, whether the wait comes from a queue's block or from a coroutine, and
// on a thread that drives a runtime without threads as on the runtime's own. Without the check each
// wait below returns and the statement ends, so a build that expects the check and lost it fails.
TEST(SerialQueueDeathTest, SyncFromARuntimeThreadAbortsNamingBothQueues) {
#ifndef AMBERGLADE_TESTS_EXPECT_QUEUE_CHECKS
    GTEST_SKIP() << "built without queue checks";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Runtime runtime(Runtime::Options{2, nullptr});
            SerialQueue waiting("test.waiting", runtime);
            SerialQueue waitedFor("test.waited-for", runtime);
            std::promise<void> waited;
            waiting.async([&] {
                waitedFor.sync([] {});
                waited.set_value();
            });
            waited.get_future().wait();
        },
        "sync onto test.waited-for from a runtime thread, in test.waiting");
    EXPECT_DEATH(
        {
            Runtime runtime(Runtime::Options{2, nullptr});
            SerialQueue waitedFor("test.waited-for", runtime);
            std::promise<void> waited;
            boost::asio::post(runtime.io(), [&] {
                waitedFor.sync([] {});
                waited.set_value();
            });
            waited.get_future().wait();
        },
        "sync onto test.waited-for from a runtime thread, in a coroutine or handler of no queue");
    EXPECT_DEATH(
        {
            Runtime threadless(Runtime::Options{0, nullptr});
            Runtime threaded(Runtime::Options{1, nullptr});
            SerialQueue waiting("test.waiting", threadless);
            SerialQueue waitedFor("test.waited-for", threaded);
            waiting.async([&] { waitedFor.sync([] {}); });
            threadless.runUntilIdle();
        },
        "sync onto test.waited-for from a runtime thread, in test.waiting");
}

// Ending a runtime waits for the block its threads run, and that block may still use the blocking
// threads meanwhile: they go only once no thread of the runtime can hand them a call.
TEST(Runtime, ABlockStillRunningAsItsRuntimeEndsMayStillMakeBlockingCalls) {
    auto owned = std::make_unique<Runtime>(Runtime::Options{2, nullptr});
    Runtime& runtime = *owned;
    auto queue = std::make_unique<SerialQueue>("test.ending", runtime);
    std::promise<void> started;
    std::atomic<bool> ending = false;
    std::atomic<int> made = 0;
    std::atomic<int> ran = 0;
    queue->async([&] {
        started.set_value();
        for (int afterTheEndBegan = 0; afterTheEndBegan < 100000;) {
            runtime.runBlocking([&] { ++ran; });
            ++made;
            if (ending) ++afterTheEndBegan;
        }
    });
    started.get_future().wait();
    queue.reset();  // a queue never outlives its runtime; its block still runs
    ending = true;
    owned.reset();
    EXPECT_EQ(ran.load(), made.load());
}

// A clock may outlive the runtimes that schedule on it: what their timers carried ends with them.
TEST(Runtime, TimersAnotherClockHoldsEndWithTheRuntime) {
    VirtualClock clock;
    bool ran = false;
    {
        Runtime runtime(Runtime::Options{0, &clock});
        SerialQueue queue("test.ended", runtime);
        queue.asyncAfter(1s, [&] { ran = true; });
        queue.asyncAfter(2s, [&] { ran = true; });
        runtime.advance(1500ms);
        ran = false;
    }
    clock.advance(5s);
    EXPECT_FALSE(ran);
}

// Out of descriptors, a timer made on a runtime made before still works: nothing is opened late.
TEST(SerialQueueDeathTest, ATimerNeedsNoDescriptorOnceItsRuntimeIsMade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The sanitizers check types on first sight with descriptors of their own: this shows
            // them every type a timer takes while there are some.
            {
                MainQueue first;
                first.queue().asyncAfter(1ms, [&] { first.stop(); });
                first.run();
            }
            MainQueue main;
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 64;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {}
            if (errno != EMFILE) std::_Exit(2);
            main.queue().asyncAfter(1ms, [&] { main.stop(); });
            main.run();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

struct VirtualQueue : ::testing::Test {
    VirtualClock clock;
    Runtime runtime{Runtime::Options{0, &clock}};
    SerialQueue queue{"test.virtual", runtime};
};

TEST_F(VirtualQueue, DelayedWorkRunsWhenItsTimeComesInDeadlineOrder) {
    std::vector<std::string> order;
    queue.asyncAfter(30s, [&] { order.push_back("30s"); });
    queue.asyncAfter(6s, [&] { order.push_back("6s"); });
    queue.asyncAfter(100ms, [&] { order.push_back("100ms"); });
    runtime.advance(5s);
    EXPECT_EQ(order, (std::vector<std::string>{"100ms"}));
    runtime.advance(25s);
    EXPECT_EQ(order, (std::vector<std::string>{"100ms", "6s", "30s"}));
}

TEST_F(VirtualQueue, WorkScheduledFromATimerSeesTheTimersTime) {
    std::vector<Duration> times;
    const Duration start = clock.now();
    queue.asyncAfter(1s, [&] {
        times.push_back(clock.now() - start);
        queue.asyncAfter(2s, [&] { times.push_back(clock.now() - start); });
    });
    runtime.advance(10s);
    EXPECT_EQ(times, (std::vector<Duration>{1s, 3s}));
}

TEST_F(VirtualQueue, CancelledItemNeverRuns) {
    bool ran = false;
    auto item = queue.asyncAfter(1s, [&] { ran = true; });
    item->cancel();
    runtime.advance(2s);
    EXPECT_FALSE(ran);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(VirtualQueue, ItemCancelledAfterItsTimerFiredStillNeverRuns) {
    bool ran = false;
    auto item = queue.asyncAfter(1s, [&] { ran = true; });
    clock.advance(1s);  // the timer fired and queued the block, which has not run yet
    item->cancel();
    runtime.runUntilIdle();
    EXPECT_FALSE(ran);
}

TEST_F(VirtualQueue, ItemRunsEvenWhenTheCallerDropsItsHandle) {
    bool ran = false;
    queue.asyncAfter(1s, [&] { ran = true; });
    runtime.advance(1s);
    EXPECT_TRUE(ran);
}

TEST(SerialQueue, RealTimersFire) {
    Runtime runtime(Runtime::Options{2, nullptr});
    SerialQueue queue("test.real", runtime);
    std::promise<void> fired;
    // Far enough out that a loaded machine cannot let it fire before the cancel.
    auto cancelled = queue.asyncAfter(60s, [] { ADD_FAILURE() << "cancelled item ran"; });
    cancelled->cancel();
    queue.asyncAfter(20ms, [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
}

TEST(MainQueue, ServesWorkOnTheThreadThatRunsIt) {
    MainQueue main;
    const auto mainThread = std::this_thread::get_id();
    std::thread::id ranOn;
    main.queue().async([&] {
        ranOn = std::this_thread::get_id();
        main.stop();
    });
    main.run();
    EXPECT_EQ(ranOn, mainThread);
}

}  // namespace
}  // namespace amberglade

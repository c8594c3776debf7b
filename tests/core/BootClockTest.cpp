#include "amberglade/core/BootClock.h"
#include "amberglade/core/SerialQueue.h"

#include "Eventually.h"
#include "Gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

namespace amberglade {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

Duration readBoottime() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// What the clock's callbacks saw, read from the test thread.
class Firings {
public:
    void record(int tag, Duration at) {
        std::lock_guard lock(mutex_);
        tags_.push_back(tag);
        times_.push_back(at);
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<int> tags() const {
        std::lock_guard lock(mutex_);
        return tags_;
    }
    std::vector<Duration> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    bool count(std::size_t n) const { return tags().size() >= n; }

private:
    mutable std::mutex mutex_;
    std::vector<int> tags_;
    std::vector<Duration> times_;
    std::vector<std::thread::id> threads_;
};

TEST(BootClock, NowFollowsTheBootClockOfTheSystem) {
    BootClock clock;
    const Duration before = readBoottime();
    const Duration now = clock.now();
    const Duration after = readBoottime();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(BootClock, FiresInDeadlineOrderOnOneThreadOfItsOwnAndNeverEarly) {
    BootClock clock;
    Firings firings;
    const std::vector<Duration> delays{60ms, 20ms, 40ms, 0ms};
    // Each deadline lies between its delay after a reading just before its schedule and one just after:
    // this thread may be held up between two schedules for longer than the delays differ, and then the
    // order of the deadlines differs from that of the delays.
    std::vector<Duration> earliest;
    std::vector<Duration> latest;
    for (int tag = 0; tag < 4; ++tag) {
        const Duration delay = delays[static_cast<std::size_t>(tag)];
        earliest.push_back(clock.now() + delay);
        clock.schedule(delay, [&, tag] { firings.record(tag, clock.now()); });
        latest.push_back(clock.now() + delay);
    }
    ASSERT_TRUE(eventually([&] { return firings.count(4); }));

    const auto times = firings.times();
    const auto tags = firings.tags();
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const auto tag = static_cast<std::size_t>(tags[i]);
        EXPECT_GE(times[i], earliest[tag]) << "timer " << tag << " fired early";
        if (i == 0) continue;
        const auto before = static_cast<std::size_t>(tags[i - 1]);
        EXPECT_LE(earliest[before], latest[tag]) << "timer " << before << " fired before " << tag << ", due sooner";
    }
    const auto threads = firings.threads();
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    for (const auto& thread : threads) EXPECT_EQ(thread, threads.front());
}

TEST(BootClock, CancelledTimersNeverFireAndTheOthersStillDo) {
    testing::Gate busy;
    BootClock clock;
    Firings firings;
    // The clock's thread is held until the cancels are in, however late this thread gets to them.
    clock.schedule(0ms, [&] { busy.wait(); });
    busy.waitUntilHeld();
    // The earliest is cancelled too, so the clock must pass over it and still carry on to the next.
    auto earliest = clock.schedule(10ms, [&] { firings.record(1, clock.now()); });
    clock.schedule(30ms, [&] { firings.record(2, clock.now()); });
    auto middle = clock.schedule(40ms, [&] { firings.record(3, clock.now()); });
    clock.schedule(60ms, [&] { firings.record(4, clock.now()); });
    earliest->cancel();
    middle->cancel();
    middle->cancel();
    busy.open();
    ASSERT_TRUE(eventually([&] { return firings.count(2); }));
    EXPECT_EQ(firings.tags(), (std::vector<int>{2, 4}));
}

TEST(BootClock, ACallbackMayScheduleAndCancel) {
    BootClock clock;
    Firings firings;
    auto doomed = clock.schedule(50ms, [&] { firings.record(99, clock.now()); });
    clock.schedule(10ms, [&] {
        firings.record(1, clock.now());
        doomed->cancel();
        clock.schedule(0ms, [&] { firings.record(2, clock.now()); });
        clock.schedule(70ms, [&] { firings.record(3, clock.now()); });
    });
    ASSERT_TRUE(eventually([&] { return firings.count(3); }));
    EXPECT_EQ(firings.tags(), (std::vector<int>{1, 2, 3}));
}

TEST(BootClock, EndingDropsPendingCallbacksAndWaitsForTheOneThatRuns) {
    auto clock = std::make_unique<BootClock>();
    testing::Gate running;
    std::atomic<bool> finished{false};
    std::atomic<int> pendingRan{0};
    auto captured = std::make_shared<int>(0);
    clock->schedule(0ms, [&] {
        running.wait();
        finished = true;
    });
    auto pending = clock->schedule(20ms, [&, captured] { ++pendingRan; });
    clock->schedule(10min, [&, captured] { ++pendingRan; });
    running.waitUntilHeld();

    std::thread opener([&] {
        std::this_thread::sleep_for(30ms);
        running.open();
    });
    clock.reset();
    opener.join();

    EXPECT_TRUE(finished) << "the clock ended while a callback still ran";
    EXPECT_EQ(pendingRan, 0);
    EXPECT_EQ(captured.use_count(), 1) << "pending callbacks were not released";
    pending->cancel();  // a handle may outlive its clock
}

TEST(BootClock, DrivesTheDelayedWorkOfAMainQueue) {
    BootClock clock;
    std::atomic<bool> woken{false};
    MainQueue main([&] { woken = true; }, &clock);
    std::atomic<int> ran{0};
    main.queue().asyncAfter(60s, [&] { ran += 100; })->cancel();
    main.queue().asyncAfter(20ms, [&] { ++ran; });
    main.runPending();
    EXPECT_EQ(ran, 0);
    ASSERT_TRUE(eventually([&] {
        main.runPending();
        return ran > 0;
    }));
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace amberglade

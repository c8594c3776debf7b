#include "amberglade/core/SerialQueue.h"
#include "amberglade/core/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace amberglade {
namespace {

using namespace std::chrono_literals;

// An application's event loop in miniature: it sleeps until woken, then lets the main queue run
// what is ready, the way a GUI toolkit's loop would from a posted event.
class HandWrittenLoop {
public:
    MainQueue::Wake wake() {
        return [this] {
            std::lock_guard lock(mutex_);
            woken_ = true;
            changed_.notify_one();
        };
    }

    // Serves `main` on the calling thread until `stop()`.
    void run(MainQueue& main) {
        std::unique_lock lock(mutex_);
        while (!stopped_) {
            changed_.wait(lock, [this] { return woken_ || stopped_; });
            woken_ = false;
            lock.unlock();
            main.runPending();
            lock.lock();
        }
    }

    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool woken_ = false;
    bool stopped_ = false;
};

TEST(DrivenMainQueue, RunsWorkQueuedFromOtherThreadsOnTheLoopThreadInOrder) {
    HandWrittenLoop loop;
    MainQueue main(loop.wake());
    const auto loopThread = std::this_thread::get_id();
    std::vector<int> seen;
    std::atomic<bool> offTheLoop{false};
    std::atomic<bool> notCurrent{false};
    std::thread producer([&] {
        for (int i = 0; i < 500; ++i) {
            main.queue().async([&, i] {
                if (std::this_thread::get_id() != loopThread) offTheLoop = true;
                if (!main.queue().isCurrent()) notCurrent = true;
                seen.push_back(i);
            });
        }
        main.queue().async([&] { loop.stop(); });
    });
    loop.run(main);
    producer.join();

    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(offTheLoop);
    EXPECT_FALSE(notCurrent);
}

TEST(DrivenMainQueue, WakesTheLoopForDelayedWorkAndSkipsCancelledWork) {
    HandWrittenLoop loop;
    MainQueue main(loop.wake());
    const auto loopThread = std::this_thread::get_id();
    std::thread::id ranOn;
    main.queue().asyncAfter(60s, [] { ADD_FAILURE() << "cancelled item ran"; })->cancel();
    main.queue().asyncAfter(20ms, [&] {
        ranOn = std::this_thread::get_id();
        loop.stop();
    });
    loop.run(main);
    EXPECT_EQ(ranOn, loopThread);
}

TEST(DrivenMainQueue, AnswersSyncFromAnotherThreadThroughTheLoop) {
    HandWrittenLoop loop;
    MainQueue main(loop.wake());
    const auto loopThread = std::this_thread::get_id();
    std::thread::id ranOn;
    std::thread caller([&] {
        main.queue().sync([&] { ranOn = std::this_thread::get_id(); });
        main.queue().async([&] { loop.stop(); });
    });
    loop.run(main);
    caller.join();
    EXPECT_EQ(ranOn, loopThread);
}

TEST(DrivenMainQueue, RunsDelayedWorkOnItsOwnVirtualClock) {
    VirtualClock clock;
    HandWrittenLoop loop;
    MainQueue main(loop.wake(), &clock);
    bool ran = false;
    main.queue().asyncAfter(5s, [&] { ran = true; });
    main.runPending();
    clock.advance(4s, [] {});
    main.runPending();
    EXPECT_FALSE(ran);
    clock.advance(1s, [] {});
    main.runPending();
    EXPECT_TRUE(ran);
}

TEST(DrivenMainQueue, RunPendingReturnsWhenNothingIsReady) {
    MainQueue main([] {});
    int runs = 0;
    main.queue().async([&] { ++runs; });
    main.runPending();
    main.runPending();
    EXPECT_EQ(runs, 1);
}

TEST(DrivenMainQueue, CountsTheLoopThreadAsOnTheQueueAndNoOtherThread) {
    MainQueue main([] {});
    EXPECT_TRUE(main.queue().isCurrent());
    bool elsewhere = true;
    std::thread([&] { elsewhere = main.queue().isCurrent(); }).join();
    EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace amberglade

#include "amberglade/core/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace amberglade {
namespace {

TEST(TaskTest, ChainedTasksRunOneAtATimeInTheOrderTheyWereChained) {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::shared_ptr<Task> last;
    for (int i = 0; i < 20; ++i) {
        last = Task::run(
            [&, i] {
                mostAtOnce = std::max(mostAtOnce.load(), ++running);
                // The later tasks are all waiting by now; a missing wait would let them overlap.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                {
                    const std::lock_guard lock(mutex);
                    order.push_back(i);
                }
                --running;
            },
            last);
    }
    last->wait();
    EXPECT_TRUE(last->isFinished());
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(mostAtOnce.load(), 1);
}

TEST(TaskTest, UnchainedTasksDoNotWaitForEachOther) {
    std::atomic<bool> release{false};
    auto blocked = Task::run([&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto free = Task::run([] {});
    free->wait();
    EXPECT_FALSE(blocked->isFinished());
    release = true;
    blocked->wait();
}

TEST(TaskTest, WaitingForAllIncludesTasksStartedByTasks) {
    std::atomic<int> finished{0};
    for (int i = 0; i < 5; ++i) {
        Task::run([&] {
            Task::run([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++finished;
            });
            ++finished;
        });
    }
    Task::waitForAll();
    EXPECT_EQ(finished.load(), 10);
}

}  // namespace
}  // namespace amberglade

#include "amberglade/core/BlockingWorker.h"

#include "Gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace amberglade {
namespace {

using testing::Gate;
using testing::threadCount;

// Names of the jobs in the order they ran.
class RunLog {
public:
    BlockingWorker::Job job(std::string name) {
        return [this, name = std::move(name)] {
            const std::lock_guard lock(mutex_);
            names_.push_back(name);
        };
    }
    std::vector<std::string> names() const {
        const std::lock_guard lock(mutex_);
        return names_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

TEST(BlockingWorkerTest, JobsRunOneAtATimeInTheOrderTheyWerePosted) {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    BlockingWorker worker;
    for (int i = 0; i < 20; ++i) {
        worker.post([&, i] {
            mostAtOnce = std::max(mostAtOnce.load(), ++running);
            // The later jobs are all posted by now; a second thread would let them overlap.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            {
                const std::lock_guard lock(mutex);
                order.push_back(i);
            }
            --running;
        });
    }
    BlockingWorker::waitForAll();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(mostAtOnce.load(), 1);
}

TEST(BlockingWorkerTest, SeparateWorkersDoNotWaitForEachOther) {
    Gate gate;
    BlockingWorker blocked;
    BlockingWorker free;
    blocked.post([&] { gate.wait(); });
    gate.waitUntilHeld();
    std::promise<void> freeRan;
    free.post([&] { freeRan.set_value(); });
    // Bounded, so a worker that waits for the other fails here rather than hangs the run.
    const auto ran = freeRan.get_future().wait_for(std::chrono::seconds(30));
    gate.open();
    BlockingWorker::waitForAll();
    EXPECT_EQ(ran, std::future_status::ready) << "the free worker's job waited for the blocked worker's";
}

struct Posting {
    std::optional<std::string> key;
    std::string name;
};

struct Coalescing {
    std::string description;
    std::vector<Posting> postings;  // while the worker is busy
    std::vector<std::string> ran;   // after the busy job
};

class KeyedPosts : public ::testing::TestWithParam<Coalescing> {};

TEST_P(KeyedPosts, AJobWaitingUnderAKeyIsReplacedByTheNextOneThatGoesToTheBack) {
    Gate gate;
    RunLog log;
    BlockingWorker worker;
    worker.post([&] { gate.wait(); });
    gate.waitUntilHeld();
    for (const auto& posting : GetParam().postings) {
        if (posting.key) {
            worker.post(*posting.key, log.job(posting.name));
        } else {
            worker.post(log.job(posting.name));
        }
    }
    gate.open();
    BlockingWorker::waitForAll();
    EXPECT_EQ(log.names(), GetParam().ran);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyedPosts,
    ::testing::Values(Coalescing{"unkeyed jobs all run in order",
                                 {{std::nullopt, "a"}, {std::nullopt, "b"}, {std::nullopt, "c"}},
                                 {"a", "b", "c"}},
                      Coalescing{
                          "the last of a key wins", {{"quality", "q1"}, {"quality", "q2"}, {"quality", "q3"}}, {"q3"}},
                      Coalescing{"keys do not replace each other",
                                 {{"quality", "q1"}, {"sound", "s1"}, {"quality", "q2"}, {"sound", "s2"}},
                                 {"q2", "s2"}},
                      // A later request of a kind must come after whatever was asked in between, as it would
                      // without the coalescing.
                      Coalescing{"the replacement goes behind jobs posted in between",
                                 {{"quality", "q1"}, {std::nullopt, "filter"}, {"step", "r1"}, {"quality", "q2"}},
                                 {"filter", "r1", "q2"}}),
    [](const ::testing::TestParamInfo<Coalescing>& test) {
        std::string name;
        for (const char c : test.param.description) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(BlockingWorkerTest, CancelDropsOnlyAJobStillWaiting) {
    Gate gate;
    RunLog log;
    BlockingWorker worker;
    worker.post("start", [&] { gate.wait(); });
    gate.waitUntilHeld();
    // The running job is beyond reach.
    EXPECT_FALSE(worker.cancel("start"));
    worker.post("move", log.job("move"));
    worker.post("sound", log.job("sound"));
    EXPECT_TRUE(worker.cancel("move"));
    EXPECT_FALSE(worker.cancel("move"));
    gate.open();
    BlockingWorker::waitForAll();
    EXPECT_EQ(log.names(), (std::vector<std::string>{"sound"}));
    EXPECT_FALSE(worker.cancel("sound"));
}

TEST(BlockingWorkerTest, ABurstOfRequestsKeepsOneThreadAndEndsOnTheLastRequest) {
    constexpr int requests = 5000;
    Gate gate;
    std::atomic<int> runs{0};
    std::atomic<int> last{-1};
    BlockingWorker worker;
    worker.post("quality", [&] { gate.wait(); });
    gate.waitUntilHeld();
    const std::size_t before = threadCount();
    for (int i = 0; i < requests; ++i) {
        worker.post("quality", [&, i] {
            ++runs;
            last = i;
        });
    }
    EXPECT_EQ(threadCount(), before);
    gate.open();
    BlockingWorker::waitForAll();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(last.load(), requests - 1);
}

TEST(BlockingWorkerTest, AThreadThatCannotStartIsThrownToThePosterAndALaterPostTriesAgain) {
    std::atomic<int> attempts{0};
    BlockingWorker worker([&](std::function<void()> body) {
        if (++attempts == 1) throw std::system_error(EAGAIN, std::generic_category(), "no thread for the worker");
        return std::thread(std::move(body));
    });
    RunLog log;
    EXPECT_THROW(worker.post(log.job("dropped")), std::system_error);
    worker.post(log.job("ran"));
    worker.post(log.job("also ran"));
    BlockingWorker::waitForAll();
    EXPECT_EQ(log.names(), (std::vector<std::string>{"ran", "also ran"}));
    // One thread serves the worker from then on.
    EXPECT_EQ(attempts.load(), 2);
}

TEST(BlockingWorkerTest, AWorkerThatGoesLetsItsWaitingJobsFinishAndItsThreadIsJoined) {
    // Earlier tests' threads are gone before counting.
    BlockingWorker::waitForAll();
    const std::size_t before = threadCount();
    Gate gate;
    RunLog log;
    {
        BlockingWorker worker;
        worker.post([&] { gate.wait(); });
        gate.waitUntilHeld();
        worker.post(log.job("stop a capture"));
        worker.post(log.job("stop another"));
    }
    gate.open();
    BlockingWorker::waitForAll();
    EXPECT_EQ(log.names(), (std::vector<std::string>{"stop a capture", "stop another"}));
    EXPECT_EQ(threadCount(), before);
}

TEST(BlockingWorkerTest, AWorkerMayBeReleasedByItsOwnJob) {
    BlockingWorker::waitForAll();
    const std::size_t before = threadCount();
    std::atomic<bool> ran{false};
    auto worker = std::make_shared<BlockingWorker>();
    std::weak_ptr<BlockingWorker> weak = worker;
    // The job holds the last reference, so the worker goes on its own thread.
    worker->post([&ran, owner = worker]() mutable {
        owner.reset();
        ran = true;
    });
    worker.reset();
    BlockingWorker::waitForAll();
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(threadCount(), before);
}

TEST(BlockingWorkerTest, WaitingForAllIncludesJobsPostedByJobs) {
    std::atomic<int> finished{0};
    BlockingWorker first;
    BlockingWorker second;
    for (int i = 0; i < 5; ++i) {
        first.post([&] {
            second.post([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++finished;
            });
            ++finished;
        });
    }
    BlockingWorker::waitForAll();
    EXPECT_EQ(finished.load(), 10);
}

}  // namespace
}  // namespace amberglade

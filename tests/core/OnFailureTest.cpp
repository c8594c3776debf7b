#include "amberglade/core/Async.h"
#include "amberglade/core/OnFailure.h"
#include "amberglade/core/VirtualClock.h"

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace amberglade {
namespace {

// Makes "made", then throws at `failingStep` (0 for none); the guard writes "undone" down.
void makeThenFailAt(int failingStep, std::vector<std::string>& log) {
    log.push_back("made");
    OnFailure undo([&log] { log.push_back("undone"); });
    for (int step = 1; step <= 2; ++step) {
        if (step == failingStep) throw std::runtime_error("step " + std::to_string(step));
        log.push_back("step " + std::to_string(step));
    }
}

TEST(OnFailure, UndoesOnlyWhenAnExceptionLeavesTheScope) {
    struct Case {
        int failingStep;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {0, {"made", "step 1", "step 2"}},
        {1, {"made", "undone"}},
        {2, {"made", "step 1", "undone"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingStep);
        std::vector<std::string> log;
        try {
            makeThenFailAt(c.failingStep, log);
        } catch (const std::runtime_error&) {}
        EXPECT_EQ(log, c.expected);
    }
}

// A guard made while another exception is already being handled counts only what comes after it.
TEST(OnFailure, MadeWhileUnwindingUndoesOnlyForAnExceptionOfItsOwn) {
    struct Unwinder {
        std::vector<std::string>* log;
        bool fails;
        ~Unwinder() {
            try {
                makeThenFailAt(fails ? 1 : 0, *log);
            } catch (const std::runtime_error&) {}
        }
    };
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        std::vector<std::string> log;
        try {
            Unwinder unwinder{&log, fails};
            throw std::logic_error("outer");
        } catch (const std::logic_error&) {}
        const std::vector<std::string> expected =
            fails ? std::vector<std::string>{"made", "undone"} : std::vector<std::string>{"made", "step 1", "step 2"};
        EXPECT_EQ(log, expected);
    }
}

// Across a suspension the guard still tells a failure after resuming from a success.
TEST(OnFailure, InACoroutineUndoesWhenItFailsAfterResuming) {
    for (const int value : {1, -1}) {
        SCOPED_TRACE(value);
        std::vector<std::string> log;
        VirtualClock clock;
        Runtime runtime{Runtime::Options{0, &clock}};
        SerialQueue queue{"test.on-failure", runtime};
        Completion<int> completion;
        boost::asio::co_spawn(
            queue.executor(),
            [&log, waiting = completion.wait()]() mutable -> Awaitable<void> {
                OnFailure undo([&log] { log.push_back("undone"); });
                const int received = co_await std::move(waiting);
                log.push_back("resumed");
                if (received < 0) throw std::runtime_error("refused");
            },
            [&log](const std::exception_ptr& error) { log.push_back(error ? "failed" : "done"); });
        runtime.runUntilIdle();
        EXPECT_TRUE(log.empty());
        completion.resolve(value);
        runtime.runUntilIdle();
        const std::vector<std::string> expected = value < 0 ? std::vector<std::string>{"resumed", "undone", "failed"}
                                                            : std::vector<std::string>{"resumed", "done"};
        EXPECT_EQ(log, expected);
    }
}

}  // namespace
}  // namespace amberglade

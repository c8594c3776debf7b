#include "amberglade/core/SerialQueue.h"
#include "amberglade/core/WhileAlive.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace amberglade {
namespace {

using namespace std::chrono_literals;

class Recorder : public std::enable_shared_from_this<Recorder> {
public:
    void tick() { calls.push_back("tick"); }
    void note(const std::string& what, int count) { calls.push_back(what + "=" + std::to_string(count)); }
    void take(std::unique_ptr<int> value) { calls.push_back("took " + std::to_string(*value)); }

    std::vector<std::string> calls;
};

TEST(WhileAlive, CallsTheMethodWhileTheTargetLives) {
    auto recorder = std::make_shared<Recorder>();
    auto call = whileAlive(recorder->weak_from_this(), &Recorder::tick);
    call();
    call();
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"tick", "tick"}));
}

TEST(WhileAlive, DoesNothingOnceTheTargetIsGone) {
    auto recorder = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> weak = recorder;
    auto call = whileAlive(weak, &Recorder::tick);
    recorder.reset();
    call();  // no crash, no call: nothing left to call it on
    EXPECT_TRUE(weak.expired());
}

TEST(WhileAlive, DoesNotKeepTheTargetAlive) {
    auto recorder = std::make_shared<Recorder>();
    auto call = whileAlive(recorder->weak_from_this(), &Recorder::tick);
    EXPECT_EQ(recorder.use_count(), 1);
}

TEST(WhileAlive, PassesBoundArgumentsBeforeTheCallsOwn) {
    auto recorder = std::make_shared<Recorder>();
    auto withName = whileAlive(recorder->weak_from_this(), &Recorder::note, std::string("frames"));
    withName(3);
    auto withBoth = whileAlive(recorder->weak_from_this(), &Recorder::note, std::string("bytes"), 7);
    withBoth();
    auto withNone = whileAlive(recorder->weak_from_this(), &Recorder::note);
    withNone("drops", 0);
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"frames=3", "bytes=7", "drops=0"}));
}

TEST(WhileAlive, ForwardsMoveOnlyArgumentsOfTheCall) {
    auto recorder = std::make_shared<Recorder>();
    auto call = whileAlive(recorder->weak_from_this(), &Recorder::take);
    call(std::make_unique<int>(42));
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"took 42"}));
}

TEST(WhileAlive, HopsOntoAQueueAndIsSkippedWhenTheTargetDiesFirst) {
    Runtime runtime(Runtime::Options{0, nullptr});
    SerialQueue queue("test.weak-hop", runtime);
    auto kept = std::make_shared<Recorder>();
    auto dropped = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> droppedWeak = dropped;
    queue.async(whileAlive(kept->weak_from_this(), &Recorder::tick));
    queue.async(whileAlive(droppedWeak, &Recorder::tick));
    dropped.reset();
    runtime.runUntilIdle();
    EXPECT_EQ(kept->calls, (std::vector<std::string>{"tick"}));
    EXPECT_TRUE(droppedWeak.expired());
}

}  // namespace
}  // namespace amberglade

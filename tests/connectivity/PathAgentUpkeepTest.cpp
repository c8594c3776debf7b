// Keepalive, the silence watch and close, in virtual time against a scripted peer on loopback.
#include "PathAgentHarness.h"

#include <gtest/gtest.h>

namespace amberglade::connectivity {
namespace {

using namespace testing;
using Path = PathAgent::Path;
using Role = PathAgent::Role;
using Loss = PathAgent::Loss;

// A loss and the virtual time since the path was chosen. The comparison lets a test match the
// whole list, so a second report fails it as much as a wrong one.
struct Reported {
    Loss loss;
    Duration at;
    friend bool operator==(const Reported&, const Reported&) = default;
};

// Every time a test expects is an offset from chosenAt, which choose() sets. A test therefore
// calls prepare(), then choose(), and only then moves the clock.
class PathAgentUpkeepTest : public VirtualTimeAgentTest {
protected:
    void SetUp() override { prepare(); }

    void TearDown() override {
        VirtualTimeAgentTest::TearDown();
        peer.reset();
        settle();
    }

    // A fresh peer and a gathered controlling agent on en0 that records its losses.
    void prepare() {
        peer = std::make_unique<ScriptedPeer>(peerQueue, std::vector<Kind>{Kind::host});
        agent = makeAgent(Role::controlling, loopbackOptions({"en0"}));
        gather(agent);
        losses.clear();
        // chosenAt is read when a loss comes, not now, so the handler can be set before the path
        // is chosen.
        agent->setLossHandler([this](Loss loss) { losses.push_back({loss, clock.now() - chosenAt}); });
        local = localAddress(agent, 0);
    }

    // Connects and lets the peer answer the check of 300 ms, which the agent takes at once.
    void choose() {
        connect(agent, peer->description(), 10s, std::nullopt);
        advanceTo(300ms);
        ASSERT_TRUE(peer->answerLatest(0, local));
        settle();
        ASSERT_EQ(snapshot(agent).status.path, Path::direct);
        // Taken with the clock still at the instant of the choice, so the nomination sent at once
        // counts as offset 0.
        chosenAt = clock.now();
    }

    // Milliseconds after the choice of every nominating check the peer got.
    std::vector<long long> nominatingChecks() const {
        // Offsets are whole milliseconds: a nominating check 200 ms after the choice gives 200.
        // Two checks at the same instant give two entries.
        std::vector<long long> offsets;
        for (const auto& check : peer->checksOn(0, local)) {
            if (check.nominates()) {
                offsets.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(check.at - chosenAt).count());
            }
        }
        return offsets;
    }

    std::unique_ptr<ScriptedPeer> peer;
    std::shared_ptr<PathAgent> agent;
    TransportAddress local;
    Duration chosenAt{};
    std::vector<Reported> losses;
};

TEST_F(PathAgentUpkeepTest, KeepaliveChecksComeFastForTwoSecondsThenEveryHalfSecond) {
    choose();
    peer->keepAnswering(0, local);
    runtime.advance(3s);
    // Ten checks 200 ms apart, from 0 to 1800. The next would fall on 2000, where the fast phase
    // is over, so it comes 500 ms later, at 2300, then 2800. The one after that, at 3300, lies
    // beyond the 3 s run.
    EXPECT_EQ(nominatingChecks(),
              (std::vector<long long>{0, 200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800, 2300, 2800}));
    EXPECT_TRUE(losses.empty());
}

TEST_F(PathAgentUpkeepTest, ALossIsReportedOnceAtTheFirstTickPastItsLimit) {
    struct Case {
        const char* name;
        std::optional<Duration> dataUntil;  // the peer's datagrams keep coming every 100 ms until then
        Reported expected;
    };
    // The watch ticks every 250 ms. Silence has to exceed 1500 ms: with nothing heard since 0, the
    // tick at 1500 is not yet past it and 1750 is. With data until 1600, it runs out at 3100 and
    // is seen at 3250, the tick that also finds the checks unanswered; silence is then the one
    // reported.
    const std::vector<Case> cases{
        {"the peer goes quiet", std::nullopt, {Loss::silence, 1750ms}},
        {"the peer is heard but answers no check", 3500ms, {Loss::unanswered, 3250ms}},
        {"both limits pass in one tick", 1600ms, {Loss::silence, 3250ms}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Ends the agent of SetUp or of the previous case, whose handler writes to the same list
        // of losses.
        agent->close();
        prepare();
        choose();
        for (auto at = 100ms; at <= 8s; at += 100ms) {
            // Steps to an absolute offset from the choice. The run goes on to 8 s, far past each
            // expected loss, to catch a second report.
            runtime.advance(chosenAt + at - clock.now());
            if (testCase.dataUntil && at <= *testCase.dataUntil) peer->send(0, bytesOf("quic"), local);
        }
        settle();
        EXPECT_EQ(losses, std::vector<Reported>{testCase.expected});
    }
}

TEST_F(PathAgentUpkeepTest, TheSilenceWatchAddsANominatingCheckAtEveryTickOnceThePeerIsQuietForHalfTheLimit) {
    choose();
    runtime.advance(1750ms);
    EXPECT_EQ(losses, (std::vector<Reported>{{Loss::silence, 1750ms}}));
    // Two series merged: keepalives every 200 ms from 0 to 1600, and the watch's own checks at
    // 750, 1000, 1250 and 1500. Both fall on 1000, hence the pair. The tick at 1750 reports the
    // loss and sends nothing.
    EXPECT_EQ(nominatingChecks(),
              (std::vector<long long>{0, 200, 400, 600, 750, 800, 1000, 1000, 1200, 1250, 1400, 1500, 1600}));
    // Keepalives go on after the loss; the extra checks do not.
    runtime.advance(1s);
    // The clock is at 2750: 2300 is the last keepalive due, while a watch still adding checks
    // would have sent one at 2500 or later.
    EXPECT_EQ(nominatingChecks().back(), 2300);
}

TEST_F(PathAgentUpkeepTest, TheControlledSideNeverReportsALoss) {
    ScriptedPeer viewer(peerQueue, {Kind::host});
    const auto host = makeAgent(Role::controlled, loopbackOptions({"en0"}));
    gather(host);
    bool lost = false;
    host->setLossHandler([&lost](Loss) { lost = true; });
    start(callerQueue.executor(), host->setRemote(viewer.description()));
    settle();
    // The fragment of the receiving host comes first and its password signs the check, as the host
    // demands of a check sent to it.
    viewer.sendCheck(0, localAddress(host, 0), snapshot(host).ufrag + ":" + ScriptedPeer::ufrag,
                     snapshot(host).password, true);
    settle();
    // Without a chosen path there would be nothing to lose, and the silence below would prove
    // nothing. Ten seconds is well past both limits of the controlling side.
    ASSERT_EQ(snapshot(host).status.path, Path::direct);
    runtime.advance(10s);
    EXPECT_FALSE(lost);
}

TEST_F(PathAgentUpkeepTest, CloseEndsAWaitingConnectAndEverySendAndTwiceIsHarmless) {
    const auto connecting = connect(agent, peer->description(), 10s, std::nullopt);
    advanceTo(250ms);
    agent->close();
    settle();
    // The clock is at 250 ms of a 10 s limit, so it is close() that ended the connect, not its
    // time-out.
    ASSERT_TRUE(connecting->ended);
    EXPECT_EQ(connecting->errorText(), "noPath");
    const auto checksBefore = peer->checks().size();
    agent->close();
    runtime.advance(5s);
    EXPECT_EQ(peer->checks().size(), checksBefore);
    EXPECT_TRUE(snapshot(agent).isClosed);
    EXPECT_TRUE(snapshot(agent).sockets.front().isClosed);
}

TEST_F(PathAgentUpkeepTest, CloseAfterAChoiceStopsKeepaliveAndTheWatch) {
    choose();
    runtime.advance(500ms);
    agent->close();
    // Counted right after close(), so a single check sent later shows. Five quiet seconds would
    // also bring a loss if the watch were still running.
    const auto checksBefore = peer->checks().size();
    runtime.advance(5s);
    EXPECT_EQ(peer->checks().size(), checksBefore);
    EXPECT_TRUE(losses.empty());
    // Closing doesn't erase the choice: the status still names the path that was in use.
    EXPECT_EQ(snapshot(agent).status.path, Path::direct);
}

}  // namespace
}  // namespace amberglade::connectivity

#include "HostServerFixture.h"

#include "amberglade/session/ViewerSession.h"

#include <future>

namespace amberglade::testing {

using namespace amberglade::session;

namespace {

using namespace std::chrono_literals;

class Deadlines : public HostServerTest {
protected:
    void SetUp() override {
        HostServerTest::SetUp();
        trust(0);
        trust(1);
        startServer();
    }

    // A Viewer that asked for the lock, the curtain and the mute.
    Viewer connectAskingForEverything(int device) {
        Viewer viewer = connectTrusted(device);
        viewer.send(LockWhenDone{true});
        viewer.send(amberglade::Privacy{true});
        viewer.send(amberglade::MuteMac{true});
        EXPECT_TRUE(viewer.roundTrip(100));
        return viewer;
    }

    std::size_t count(bool privacy, bool enabled) const {
        std::size_t found = 0;
        if (privacy) {
            for (const auto& event : serverEvents->all<HostServer::Privacy>()) found += event.enabled == enabled;
        } else {
            for (const auto& event : serverEvents->all<HostServer::MuteMac>()) found += event.enabled == enabled;
        }
        return found;
    }
    std::size_t curtainLifts() const { return count(true, false); }
    std::size_t unmutes() const { return count(false, false); }
    int locks() const { return screenLock->locks.load(); }

    // Index of the first event of that case, or the number of events.
    template <class Case>
    std::size_t firstIndex(std::function<bool(const Case&)> matches = [](const Case&) { return true; }) const {
        const auto events = serverEvents->events();
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (const auto* event = std::get_if<Case>(&events[i]); event && matches(*event)) return i;
        }
        return events.size();
    }

    // Host time also flows with real time. Around the deadlines it is held, so that a slow machine
    // cannot carry it past one between two checks.
    // The Viewer says its last words and falls silent: the host heard them between the two times
    // returned, and its time is held from then on.
    std::pair<Duration, Duration> lastWords(const Viewer& viewer) {
        const Duration from = clock.now();
        EXPECT_TRUE(viewer.roundTrip(900));
        flowing.hold();
        return {from, clock.now()};
    }

    // The silence is judged once a second: not before six seconds of it, and by the second tick
    // after. Returns the host times between which the session ended; its time flows again after.
    std::pair<Duration, Duration> loseToSilence(const Viewer& viewer) {
        const std::size_t disconnected = serverEvents->all<HostServer::ViewerDisconnected>().size();
        const auto [from, to] = lastWords(viewer);
        const Duration endedAfter = from + ViewerSession::normalSilence;
        const Duration endedBy = to + ViewerSession::normalSilence + 2 * ViewerSession::silenceCheckInterval;
        advanceTo(endedAfter);
        EXPECT_EQ(serverEvents->all<HostServer::ViewerDisconnected>().size(), disconnected) << "ended too soon";
        advanceTo(endedBy);
        EXPECT_TRUE(serverEvents->waitFor<HostServer::ViewerDisconnected>(disconnected + 1));
        // Sending runs on the host's timers as much as on the Viewer's.
        flowing.release();
        EXPECT_TRUE(viewer.waitClosed());
        settle();
        return {endedAfter, endedBy};
    }
};

TEST_F(Deadlines, AGoodbyeLocksLiftsTheCurtainAndUnmutesAtOnce) {
    const Viewer viewer = connectAskingForEverything(0);
    EXPECT_EQ(count(true, true), 1u);
    EXPECT_EQ(count(false, true), 1u);
    drain();
    EXPECT_EQ(power->holdsHeld(), 1);

    viewer.send(Goodbye{});
    ASSERT_TRUE(viewer.waitClosed());
    ASSERT_TRUE(eventually([&] { return locks() == 1 && curtainLifts() == 1 && unmutes() == 1; }));
    const auto lifted = firstIndex<HostServer::Privacy>([](const auto& event) { return !event.enabled; });
    const auto unmuted = firstIndex<HostServer::MuteMac>([](const auto& event) { return !event.enabled; });
    EXPECT_LT(firstIndex<HostServer::ViewerDisconnected>(), lifted);
    EXPECT_LT(lifted, unmuted);
    drain();
    EXPECT_EQ(power->holdsHeld(), 0);
    EXPECT_EQ(logCount("Session over; lock after 0.0 s"), 1u);
}

TEST_F(Deadlines, SilenceEndsTheSessionAndUndoesEverythingThirtySecondsLater) {
    const Viewer viewer = connectAskingForEverything(0);
    const auto [endedAfter, endedBy] = loseToSilence(viewer);
    flowing.hold();
    EXPECT_EQ(logCount("The Viewer went silent; ending the session"), 1u);
    drain();
    EXPECT_EQ(power->holdsHeld(), 0);

    advanceTo(endedAfter + 30s);
    EXPECT_EQ(locks(), 0);
    EXPECT_EQ(curtainLifts(), 0u);
    EXPECT_EQ(unmutes(), 0u);
    advanceTo(endedBy + 30s);
    ASSERT_TRUE(eventually([&] { return locks() == 1; }));
    EXPECT_EQ(curtainLifts(), 1u);
    EXPECT_EQ(unmutes(), 1u);
}

TEST_F(Deadlines, AViewerThatKeepsTalkingOrChangedNetworksIsNotDropped) {
    const Viewer viewer = connectTrusted(0);
    // Half the silence allowed between messages, so that the real time each takes leaves room.
    for (std::uint32_t round = 1; round <= 5; ++round) {
        advance(3s);
        ASSERT_TRUE(viewer.roundTrip(round));
    }
    const auto loopbackPort = serverEvents->all<HostServer::ViewerConnected>().front().loopbackPort;
    ASSERT_TRUE(loopbackPort);
    server->viewerChangedNetwork(*loopbackPort);
    settle();
    advance(25s);
    EXPECT_FALSE(viewer.isClosed());
    // Its next message brings the normal allowance back.
    ASSERT_TRUE(viewer.roundTrip(4));
    advance(7s);
    EXPECT_TRUE(viewer.waitClosed());
}

TEST_F(Deadlines, AStallOfTheHostIsNotBlamedOnAViewerThatKeptTalking) {
    const Viewer viewer = connectTrusted(0);
    ASSERT_TRUE(viewer.roundTrip(1));

    std::promise<void> release;
    server->queue().async([stalled = release.get_future().share()] { stalled.wait(); });
    // The watchdog's check comes due during the stall and is queued ahead of the ping, which the
    // Viewer sends on time but the host cannot read yet.
    flowing.jump(7s);
    viewer.send(Ping{2, 1});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();

    ASSERT_TRUE(viewer.roundTrip(3));
    advance(3s);
    ASSERT_TRUE(viewer.roundTrip(4));
    EXPECT_FALSE(viewer.isClosed());
    EXPECT_EQ(logCount("The Viewer went silent; ending the session"), 0u);

    // A Viewer that does go silent is still dropped as before.
    loseToSilence(viewer);
}

TEST_F(Deadlines, TheSameDeviceComingBackKeepsItsLockAndGetsFiveSecondsForItsOwnRequests) {
    const Viewer lost = connectAskingForEverything(0);
    loseToSilence(lost);

    const Viewer back = connectTrusted(0);
    // Its own mute request within the grace keeps this computer muted; the curtain it does not ask for.
    back.send(amberglade::MuteMac{true});
    ASSERT_TRUE(back.roundTrip(1));
    advance(5500ms);
    EXPECT_EQ(curtainLifts(), 1u);
    EXPECT_EQ(unmutes(), 0u);

    // The earlier lock was called off, but the wish came along.
    back.send(Goodbye{});
    ASSERT_TRUE(eventually([&] { return locks() == 1 && unmutes() == 1; }));
    advance(30s);
    EXPECT_EQ(locks(), 1);
    EXPECT_EQ(curtainLifts(), 1u);
}

TEST_F(Deadlines, AnotherDeviceCancelsAPendingLockWithoutTakingItOver) {
    const Viewer lost = connectAskingForEverything(0);
    loseToSilence(lost);

    const Viewer other = connectTrusted(1);
    other.send(Goodbye{});
    ASSERT_TRUE(other.waitClosed());
    advance(31s);
    EXPECT_EQ(locks(), 0);
}

TEST_F(Deadlines, TheSameDeviceReplacingItsOwnSessionInheritsTheLock) {
    const Viewer first = connectAskingForEverything(0);
    const Viewer second = connectTrusted(0);
    const auto error = first.waitFor<ErrorMessage>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorMessage::Code::replaced);

    second.send(Goodbye{});
    ASSERT_TRUE(eventually([&] { return locks() == 1; }));
}

TEST_F(Deadlines, EndingTheSessionAtTheMacUndoesAtOnceButDoesNotLock) {
    const Viewer viewer = connectAskingForEverything(0);
    server->endSession();

    const auto error = viewer.waitFor<ErrorMessage>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorMessage::Code::endedAtMac);
    EXPECT_EQ(error->detail, "Someone at this computer ended the session.");
    ASSERT_TRUE(viewer.waitClosed());
    ASSERT_TRUE(eventually([&] { return curtainLifts() == 1 && unmutes() == 1; }));
    EXPECT_EQ(serverEvents->all<HostServer::ViewerDisconnected>().size(), 1u);
    advance(31s);
    EXPECT_EQ(locks(), 0);
    EXPECT_EQ(logCount("Session over; lock after none: the Host ended it, or sharing was paused"), 1u);
}

TEST_F(Deadlines, ForgettingADeviceClosesOnlyItsOwnSession) {
    const Viewer viewer = connectTrusted(0);
    server->forgetDevice(viewerIdentity(1).publicKeyHash());
    ASSERT_TRUE(viewer.roundTrip(1));
    EXPECT_FALSE(viewer.isClosed());

    server->forgetDevice(viewerIdentity(0).publicKeyHash());
    const auto error = viewer.waitFor<ErrorMessage>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorMessage::Code::notPaired);
    EXPECT_EQ(error->detail, "This device was removed from this computer's trusted devices. Pair it again to connect.");
    EXPECT_TRUE(viewer.waitClosed());
}

TEST_F(Deadlines, StoppingCancelsWhatIsScheduledAndClosesQuietly) {
    const Viewer viewer = connectAskingForEverything(0);
    loseToSilence(viewer);
    const Viewer waiting = dial(1);

    server->queue().sync([this] { server->stop(); });
    EXPECT_TRUE(waiting.waitClosed());
    advance(31s);
    EXPECT_EQ(locks(), 0);
    EXPECT_EQ(curtainLifts(), 0u);
    const auto received = waiting.messages();
    EXPECT_TRUE(received.empty());
}

}  // namespace
}  // namespace amberglade::testing

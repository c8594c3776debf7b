// When access from away runs, what its reports change, and what keeps the computer awake meanwhile,
// on a fake away host and a virtual clock.

#include "ControllerFixture.h"

#include "amberglade/core/Log.h"

#include <algorithm>
#include <thread>

namespace amberglade::testing {
namespace {

using away::AwayState;
using connectivity::PathKind;
using S = session::HostServer;

class HostControllerAway : public ControllerFixture {
protected:
    // Started with one paired device; the listener has not reported its port yet.
    void startPaired() {
        // The device is stored before the controller starts, so the controller finds it in the
        // keychain and needs no pairing event.
        device = pairDevice("Kitchen iPad");
        makeAndStart();
    }

    // True while the newest host has not been stopped. It says nothing of older ones, so tests of
    // a replacement check their stops by index.
    bool isRunning() const { return !awayMaker->made.empty() && awayMaker->last().stops == 0; }

    std::vector<std::string> loggedMessages(const std::vector<LogRecord>& records) {
        std::vector<std::string> messages;
        for (const auto& record : records) messages.push_back(record.message);
        return messages;
    }

    identity::TrustStore::Peer device;
};

// The first case has everything in place, and each other case takes away one condition, so a
// failure points at the condition that was not respected.
TEST_F(HostControllerAway, RunsOnlyWhileTheSwitchADeviceThePortAndTheIdentityAreAllThere) {
    struct Case {
        std::string name;
        bool switchOn;
        bool paired;
        bool listening;
        bool identity;
        bool runs;
        bool service = true;
    };
    const std::vector<Case> cases = {
        {"all four", true, true, true, true, true},
        {"switch off", false, true, true, true, false},
        {"no paired device", true, false, true, true, false},
        {"no port yet", true, true, false, true, false},
        {"no identity", true, true, true, false, false},
        // Nothing to connect to: no line, and nothing kept awake for it.
        {"no rendezvous service in the build", true, true, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old controller goes before its folder and before the records are cleared, so what it
        // does while it is torn down doesn't count for the next case.
        host.reset();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        awayMaker->made.clear();
        stayAwake->calls.clear();
        stayAwake->enabled = false;
        // The server maker is shared by the cases. Without this the callback of the previous case
        // would look like a server made in this one.
        serverMaker->onEvent = nullptr;
        rendezvousService = c.service;
        if (c.paired) pairDevice("Phone");
        // Written to the settings file before the controller is made, so the switch is already off
        // when it starts.
        if (!c.switchOn) app::Settings(folder / "settings.json").set("allowsAccessFromAway", false);
        // The hook fails whatever step the keychain is at, so the controller gets no identity. It
        // is set after pairDevice(), which doesn't use it in any case.
        keychainFaults = c.identity ? identity::Keychain::FaultHook{}
                                    : identity::Keychain::FaultHook([](identity::Keychain::Step) { return EIO; });
        makeAndStart();
        EXPECT_TRUE(awayMaker->made.empty()) << "nothing before the listener reports its port";
        // emit() would fail the test when no server was made, so the callback is checked first.
        if (c.listening && serverMaker->onEvent) emit(S::Listening{47820});
        // Without an identity there is no server to report a port at all.
        EXPECT_EQ(isRunning(), c.runs);
        EXPECT_EQ(stayAwake->enabled, c.runs);
        // Exactly one switch to awake is expected when it runs. The history is counted because a
        // short on and off would leave `enabled` false and go unnoticed.
        EXPECT_EQ(std::count(stayAwake->calls.begin(), stayAwake->calls.end(), true), c.runs ? 1 : 0)
            << "kept awake while access from away could not run";
        if (c.runs) {
            EXPECT_EQ(awayMaker->last().listenerPort, 47820);
            EXPECT_EQ(awayMaker->last().starts, 1);
        }
    }
}

TEST_F(HostControllerAway, AnotherPortReplacesTheAwayHostAndTheSamePortChangesNothing) {
    startPaired();
    emit(S::Listening{47820});
    ASSERT_EQ(awayMaker->made.size(), 1u);
    // The repeated port must neither make a second host nor stop the first, which would cut off a
    // Viewer for nothing.
    emit(S::Listening{47820});
    EXPECT_EQ(awayMaker->made.size(), 1u);
    EXPECT_EQ(awayMaker->last().stops, 0);

    emit(S::Listening{51000});
    ASSERT_EQ(awayMaker->made.size(), 2u);
    EXPECT_EQ(awayMaker->made[0]->stops, 1);
    EXPECT_EQ(awayMaker->last().listenerPort, 51000);
    EXPECT_EQ(awayMaker->last().starts, 1);
    // A false among the calls would mean the computer was allowed to sleep between the old host
    // and the new one.
    EXPECT_TRUE(std::all_of(stayAwake->calls.begin(), stayAwake->calls.end(), [](bool on) { return on; }))
        << "staying awake is not interrupted by the change";

    // The old host's off arrives before the new one's first report, and the new one's counts.
    awayMaker->last().events.stateChanged(away::AwayState::connecting);
    settle();
    EXPECT_EQ(host->awayState(), away::AwayState::connecting);
}

TEST_F(HostControllerAway, TheSwitchAndTheLastDeviceStopItAndLateReportsOfAStoppedHostAreIgnored) {
    startPaired();
    emit(S::Listening{47820});
    // The reference stays valid when a second host is made: the vector holds shared pointers, so
    // only the pointers move when it grows.
    auto& first = awayMaker->last();
    first.events.stateChanged(away::AwayState::online);
    settle();
    EXPECT_EQ(host->awayState(), away::AwayState::online);

    host->setAllowsAccessFromAway(false);
    settle();
    EXPECT_EQ(first.stops, 1);
    EXPECT_FALSE(stayAwake->enabled);
    EXPECT_EQ(host->awayState(), away::AwayState::off) << "the stopped host's off report applies";
    // The stopped host's callbacks can still be called. None of these states may replace off,
    // whichever comes late.
    for (const auto late : {away::AwayState::connecting, away::AwayState::online, away::AwayState::offline}) {
        first.events.stateChanged(late);
        settle();
        EXPECT_EQ(host->awayState(), away::AwayState::off);
    }

    host->setAllowsAccessFromAway(true);
    // Switching back on makes a new host at once from the port already known; no second Listening
    // event is sent.
    ASSERT_EQ(awayMaker->made.size(), 2u);
    EXPECT_TRUE(stayAwake->enabled);

    // It was the only paired device, so the host stops although the switch is on and the port is
    // known.
    host->remove(device);
    settle();
    EXPECT_EQ(awayMaker->last().stops, 1);
    EXPECT_FALSE(stayAwake->enabled);
    EXPECT_EQ(host->awayState(), away::AwayState::off);
}

TEST_F(HostControllerAway, StateChangesAreShownAndLoggedOnceFromAnyThread) {
    startPaired();
    emit(S::Listening{47820});
    Log::startRecording();
    // The thread gets its own copy of the callbacks, and the join makes sure the three reports are
    // in before settle() runs what they queued.
    std::thread([events = awayMaker->last().events] {
        events.stateChanged(away::AwayState::connecting);
        events.stateChanged(away::AwayState::online);
        events.stateChanged(away::AwayState::online);
    }).join();
    settle();
    const auto messages = loggedMessages(Log::recorded());
    Log::stopRecording();
    EXPECT_EQ(host->awayState(), away::AwayState::online);
    // Online was reported twice in a row and may be logged only once.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Access from away: online"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Access from away: connecting"), 1);
}

TEST_F(HostControllerAway, PathsAndNetworkChangesReachOnlyTheCurrentViewersSession) {
    startPaired();
    emit(S::Listening{47820});
    auto& away = awayMaker->last();
    // Set before the Viewer connects, because the controller asks for the path of port 50123 while
    // it handles that event.
    away.paths[50123] = connectivity::PathKind::relayed;
    emit(S::ViewerConnected{"Kitchen iPad", std::uint16_t{50123}});
    EXPECT_EQ(host->viewerPath(), connectivity::PathKind::relayed)
        << "read from the away host when the Viewer connects";

    Log::startRecording();
    // The Viewer is on 50123, so a path for 50999 must leave relayed in place; the next report,
    // for 50123, changes it to direct.
    away.events.pathFound(50999, connectivity::PathKind::direct, "a direct path");
    settle();
    EXPECT_EQ(host->viewerPath(), connectivity::PathKind::relayed) << "another port's path";
    away.events.pathFound(50123, connectivity::PathKind::direct, "host address of lo0");
    settle();
    EXPECT_EQ(host->viewerPath(), connectivity::PathKind::direct);

    away.events.viewerRestarted(50123);
    settle();
    EXPECT_EQ(serverMaker->server->networkChanges, std::vector<std::uint16_t>{50123});
    // No settle() follows, so the line has to be in the log by the time the call returns.
    away.events.log("No relay for this Viewer: its name didn't resolve");
    const auto messages = loggedMessages(Log::recorded());
    Log::stopRecording();
    for (const auto* expected : {"A Viewer found a path from away: direct, host address of lo0",
                                 "A Viewer from away changed networks; waiting for its new path",
                                 "No relay for this Viewer: its name didn't resolve"}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end()) << expected;
    }

    // This Viewer has no loopback port, so the direct path found for the one before must not stay
    // on show.
    emit(S::ViewerConnected{"Phone", std::nullopt});
    EXPECT_FALSE(host->viewerPath()) << "a Viewer on the local network";
}

TEST_F(HostControllerAway, OnlyPairedDevicesAreAnsweredAndReportsAfterTheControllerAreDropped) {
    startPaired();
    emit(S::Listening{47820});
    // A copy, to be called after the controller is gone. The paired key is 32 bytes of 12, the
    // length of "Kitchen iPad"; the stranger's is 32 bytes of 0xEE.
    const auto events = awayMaker->last().events;
    EXPECT_TRUE(events.isPaired(device.keyHash));
    EXPECT_FALSE(events.isPaired(Bytes(32, 0xEE)));

    // The reports below have no controller to reach. They must neither touch the destroyed one nor
    // send the server a network change.
    host.reset();
    events.stateChanged(away::AwayState::online);
    events.pathFound(50123, connectivity::PathKind::direct, "");
    events.viewerRestarted(50123);
    settle();
    EXPECT_TRUE(serverMaker->server->networkChanges.empty());
}

TEST_F(HostControllerAway, ARelaunchStopsItAndAFailedOneStartsANewOne) {
    startPaired();
    emit(S::Listening{47820});
    // Makes the fake throw from relaunch(), so the controller finds itself still running after it
    // has stopped its away host and has to make another.
    process->failure = "No such file or directory";
    host->relaunch();
    settle();
    ASSERT_EQ(awayMaker->made.size(), 2u);
    EXPECT_EQ(awayMaker->made[0]->stops, 1);
    EXPECT_EQ(awayMaker->last().starts, 1);
    EXPECT_EQ(awayMaker->last().stops, 0);
}

}  // namespace
}  // namespace amberglade::testing

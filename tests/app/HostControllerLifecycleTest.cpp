// Start-up, permissions, the login item, relaunching and termination of the controller.

#include "ControllerFixture.h"

#include "amberglade/app/Settings.h"
#include "amberglade/core/Log.h"

#include <cerrno>

namespace amberglade::testing {
namespace {

using namespace std::chrono_literals;
using app::PermissionState;
using S = session::HostServer;

using HostControllerLifecycle = ControllerFixture;

TEST_F(HostControllerLifecycle, PermissionsGrantedAfterLaunchNeedARestartAndRevokedOnesAreDenied) {
    struct Case {
        bool atLaunch;
        bool now;
        PermissionState screenRecording;
        PermissionState accessibility;
    };
    for (const auto& c : {Case{true, true, PermissionState::granted, PermissionState::granted},
                          Case{false, true, PermissionState::needsRestart, PermissionState::needsRestart},
                          Case{false, false, PermissionState::denied, PermissionState::denied},
                          // Event posting allowed at launch keeps working in this process.
                          Case{true, false, PermissionState::denied, PermissionState::granted}}) {
        SCOPED_TRACE(::testing::Message() << "at launch " << c.atLaunch << ", now " << c.now);
        access->capture = access->posting = c.atLaunch;
        make();
        EXPECT_EQ(host->screenRecording(), c.atLaunch ? PermissionState::granted : PermissionState::denied);
        access->capture = access->posting = c.now;
        host->refreshPermissions();
        EXPECT_EQ(host->screenRecording(), c.screenRecording);
        EXPECT_EQ(host->accessibility(), c.accessibility);
    }
}

TEST_F(HostControllerLifecycle, WithoutAvahiTheLocalNetworkIsDenied) {
    access->avahi = desktop::SystemService::notRunning;
    makeAndStart();
    EXPECT_EQ(host->localNetwork(), PermissionState::checking);
    host->refreshPermissions();
    EXPECT_EQ(host->localNetwork(), PermissionState::denied);
}

TEST_F(HostControllerLifecycle, AWaylandSessionStartsNothingAndSaysWhy) {
    wayland = true;
    makeAndStart();
    EXPECT_FALSE(serverMaker->hello) << "no server may start";
    EXPECT_FALSE(host->server());
    EXPECT_EQ(host->problem(),
              "Amberglade Host needs an X11 session. Log out, choose a session on Xorg, and open it again.");
    EXPECT_EQ(host->screenRecording(), PermissionState::denied);
    EXPECT_EQ(host->accessibility(), PermissionState::denied);
    host->refreshPermissions();
    EXPECT_EQ(host->screenRecording(), PermissionState::denied);
    EXPECT_TRUE(host->needsAttention());
}

TEST_F(HostControllerLifecycle, AnUnreadableIdentityStartsNothingAndShowsTheKeychainProblem) {
    keychainFaults = [](identity::Keychain::Step) { return EIO; };
    Log::startRecording();
    makeAndStart();
    const auto records = Log::recorded();
    Log::stopRecording();
    EXPECT_FALSE(serverMaker->hello);
    EXPECT_EQ(host->problem(), "Amberglade Host couldn't read its identity from the keychain.");
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& record) {
        return record.level == LogLevel::error && record.message.rfind("Couldn't load the Host's identity: ", 0) == 0;
    }));
    host->showPairingCode();
    EXPECT_FALSE(host->pairingInvitation()) << "no code without an identity";
}

TEST_F(HostControllerLifecycle, TheHostIDIsKeptAcrossRunsAndACorruptOneReplaced) {
    make();
    const auto first = host->hostID();
    make();
    EXPECT_EQ(host->hostID(), first);
    app::Settings(folder / "settings.json").set("hostID", std::string("not a uuid"));
    make();
    const auto replaced = host->hostID();
    EXPECT_NE(replaced, first);
    EXPECT_EQ(app::Settings(folder / "settings.json").stringValue("hostID"), replaced.string());
}

TEST_F(HostControllerLifecycle, AttentionIsNeededUntilBothPermissionsAndOneDeviceAreThere) {
    makeAndStart();
    EXPECT_TRUE(host->needsAttention()) << "nothing paired yet";
    pairDevice("Kitchen iPad");
    makeAndStart();
    EXPECT_FALSE(host->needsAttention());
    access->posting = false;
    makeAndStart();
    EXPECT_TRUE(host->needsAttention());
}

TEST_F(HostControllerLifecycle, OpenAtLoginFollowsTheLoginItemAndAFailureIsShown) {
    makeAndStart();
    host->setOpensAtLogin(true);
    EXPECT_TRUE(host->opensAtLogin());
    loginItem->failure = "Read-only file system";
    host->setOpensAtLogin(false);
    EXPECT_EQ(host->problem(), "Couldn't change Open at Login: Read-only file system");
    EXPECT_TRUE(host->opensAtLogin()) << "read back from the real state";
    EXPECT_FALSE(host->loginItemNeedsApproval());
}

TEST_F(HostControllerLifecycle, ARelaunchStopsTheServerAndEndsTheApplication) {
    makeAndStart();
    host->relaunch();
    settle();
    EXPECT_EQ(serverMaker->server->stops, 1);
    EXPECT_EQ(process->relaunches, 1);
    EXPECT_EQ(process->terminations, 1);
}

TEST_F(HostControllerLifecycle, AFailedRelaunchRestartsTheServerAndUndoesWhatTheGoneViewerLeft) {
    makeAndStart();
    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    emit(S::Privacy{true});
    emit(S::MuteMac{true});
    ASSERT_TRUE(inputBlock->active);
    process->failure = "No such file or directory";
    Log::startRecording();
    host->relaunch();
    settle();
    const auto records = Log::recorded();
    Log::stopRecording();

    EXPECT_EQ(process->terminations, 0);
    EXPECT_EQ(host->problem(), "Couldn't reopen Amberglade Host. Quit it and open it again.");
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& record) {
        return record.message == "Couldn't reopen: No such file or directory";
    }));
    EXPECT_EQ(serverMaker->server->starts, 2);
    // Stopping the server ended the session without an event: it is ended here.
    EXPECT_FALSE(host->viewerName());
    EXPECT_FALSE(inputBlock->active);
    advance(35100ms);
    EXPECT_FALSE(curtain->down);
    EXPECT_FALSE(speakers->silent);
}

TEST_F(HostControllerLifecycle, TerminationGivesTheSoundAndTheInputBack) {
    makeAndStart();
    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    emit(S::Privacy{true});
    host->applicationWillTerminate();
    EXPECT_FALSE(speakers->silenced);
    EXPECT_FALSE(speakers->silent);
    EXPECT_FALSE(inputBlock->active);
    EXPECT_FALSE(curtain->down) << "black ramps would outlive the host";
}

TEST_F(HostControllerLifecycle, ACodeExpiresAfterFiveMinutesAndANewerCodeIsNotTakenDownByAnOlderExpiry) {
    makeAndStart();
    host->showPairingCode();
    advance(200s);
    host->showPairingCode();
    const auto second = host->pairingInvitation();
    advance(150s);
    EXPECT_EQ(host->pairingInvitation(), second);
    advance(151s);
    EXPECT_FALSE(host->pairingInvitation());
    EXPECT_EQ(serverMaker->server->invitations.back(), std::nullopt);
}

TEST_F(HostControllerLifecycle, RemovingADeviceForgetsItAndEndsItsSession) {
    const auto peer = pairDevice("Kitchen iPad");
    pairDevice("Phone");
    makeAndStart();
    host->remove(peer);
    ASSERT_EQ(host->trustedDevices().size(), 1u);
    EXPECT_EQ(host->trustedDevices()[0].name, "Phone");
    ASSERT_EQ(serverMaker->server->forgotten.size(), 1u);
    EXPECT_EQ(serverMaker->server->forgotten[0], peer.keyHash);
}

TEST_F(HostControllerLifecycle, AFailedRemovalIsShownKeepsTheDeviceAndStillEndsItsSession) {
    const auto peer = pairDevice("Kitchen iPad");
    bool failWrites = false;
    keychainFaults = [&failWrites](identity::Keychain::Step step) {
        return failWrites && step == identity::Keychain::Step::createTemporary ? EIO : 0;
    };
    makeAndStart();
    failWrites = true;
    host->remove(peer);
    ASSERT_TRUE(host->problem());
    EXPECT_EQ(host->problem()->rfind("Couldn't remove Kitchen iPad: ", 0), 0u) << *host->problem();
    EXPECT_EQ(host->trustedDevices(), std::vector{peer});
    ASSERT_EQ(serverMaker->server->forgotten.size(), 1u);
}

TEST_F(HostControllerLifecycle, ThePairingCodeNeverReachesTheLog) {
    makeAndStart();
    Log::startRecording();
    host->showPairingCode();
    const auto records = Log::recorded();
    Log::stopRecording();
    ASSERT_TRUE(host->pairingInvitation());
    const auto url = host->pairingInvitation()->url();
    for (const auto& record : records) EXPECT_EQ(record.message.find(url.substr(url.find("s="))), std::string::npos);
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [](const LogRecord& record) { return record.message == "Showing a pairing code"; }));
}

TEST_F(HostControllerLifecycle, TheAccessFromAwaySwitchIsKeptInTheSettings) {
    make();
    EXPECT_TRUE(host->allowsAccessFromAway()) << "on unless the user turned it off";
    host->setAllowsAccessFromAway(false);
    make();
    EXPECT_FALSE(host->allowsAccessFromAway());
    app::Settings(folder / "settings.json").set("allowsAccessFromAway", std::string("no"));
    make();
    EXPECT_TRUE(host->allowsAccessFromAway()) << "a value of another type counts as on";
}

}  // namespace
}  // namespace amberglade::testing

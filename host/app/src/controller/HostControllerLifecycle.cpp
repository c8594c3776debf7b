#include "amberglade/app/HostController.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/WhileAlive.h"

namespace amberglade::app {

void HostController::refreshPermissions() {
    mainQueue_.assertCurrent();
    // What was allowed after launch works only in a new process.
    if (canCaptureScreens()) {
        assign(screenRecording_,
               launchGrants_.screenRecording ? PermissionState::granted : PermissionState::needsRestart);
    } else {
        assign(screenRecording_, PermissionState::denied);
    }
    if (launchGrants_.accessibility) {
        assign(accessibility_, PermissionState::granted);
    } else {
        assign(accessibility_, canPostEvents() ? PermissionState::needsRestart : PermissionState::denied);
    }
    readLoginItem();
    assign(addresses_, services_.inventory->addresses());
    // Unlike macOS's, Linux's local network never says no through an event: nobody advertises
    // the host while the Avahi daemon is gone.
    assign(localNetworkService_, services_.access->localNetworkService());
    if (localNetworkService_ != desktop::SystemService::runs) assign(localNetwork_, PermissionState::denied);
}

void HostController::applicationWillTerminate() {
    mainQueue_.assertCurrent();
    services_.speakers->setSilenced(false);
    services_.speakers->restore();
    services_.inputBlock->stop();
    // Black gamma ramps outlive the process: also those an earlier lift could not give back.
    services_.curtain->lift();
}

void HostController::relaunch() {
    mainQueue_.assertCurrent();
    if (server_) {
        server_->stopAndWait();
        // Stopping ends the current session without a word, so its end is handled here: otherwise a
        // Viewer that is gone stays shown, and a curtain, block or silence it left has nothing to
        // undo it if the new process does not take over.
        if (viewerName_) viewerDisconnected();
    }
    stopAway();
    std::optional<std::string> failure;
    try {
        services_.process->relaunch();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    mainQueue_.async([weak = weak_from_this(), failure] {
        const auto self = weak.lock();
        if (!self) return;
        if (failure) {
            self->relaunchFailed(*failure);
        } else {
            self->services_.process->terminate();
        }
    });
}

void HostController::relaunchFailed(const std::string& description) {
    mainQueue_.assertCurrent();
    Log::connection().error("Couldn't reopen: {}", description);
    assign(problem_, std::optional<std::string>("Couldn't reopen Amberglade Host. Quit it and open it again."));
    if (server_) server_->start(displays_);
    refreshAway();
}

void HostController::setOpensAtLogin(bool on) {
    mainQueue_.assertCurrent();
    try {
        services_.loginItem->setEnabled(on);
    } catch (const std::exception& error) {
        Log::connection().error("Couldn't change the login item: {}", error.what());
        assign(problem_, std::optional<std::string>(std::string("Couldn't change Open at Login: ") + error.what()));
    }
    refreshPermissions();
}

}  // namespace amberglade::app

#include "amberglade/app/HostController.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/WhileAlive.h"

namespace amberglade::app {

void HostController::refreshAway() {
    mainQueue_.assertCurrent();
    const bool shouldRun =
        hasRendezvousService() && allowsAccessFromAway_ && !trustedDevices_.empty() && port_ && tlsIdentity_;
    if (!shouldRun) {
        services_.stayAwake->setEnabled(false);
        stopAway();
        return;
    }
    services_.stayAwake->setEnabled(true);
    if (away_ && awayPort_ == *port_) return;
    // A listener that moved to another port would leave the running links forwarding to a port
    // that nobody, or another program, holds.
    stopAway();
    away_ = services_.awayMaker->make(*tlsIdentity_, *port_, awayEvents());
    awayPort_ = *port_;
    away_->start();
}

void HostController::stopAway() {
    if (!away_) return;
    // Dropped before it stops, so that its last reports find it gone: only its `off` still counts.
    const auto away = std::move(away_);
    away_.reset();
    away->stop();
}

AwayEvents HostController::awayEvents() {
    std::weak_ptr<HostController> weak = weak_from_this();
    AwayEvents events;
    events.isPaired = [trust = trust_](const Bytes& keyHash) { return trust->peer(keyHash).has_value(); };
    events.stateChanged = [weak](away::AwayState state) {
        if (const auto self = weak.lock()) {
            self->mainQueue_.async(whileAlive(weak, &HostController::awayStateChanged, state));
        }
    };
    events.pathFound = [weak](std::uint16_t loopbackPort, connectivity::PathKind path, const std::string& detail) {
        Log::connection().info("A Viewer found a path from away: {}, {}", text(path), detail);
        const auto self = weak.lock();
        if (!self) return;
        self->mainQueue_.async([weak, loopbackPort, path] {
            const auto controller = weak.lock();
            if (!controller) return;
            controller->mainQueue_.assertCurrent();
            if (controller->viewerLoopbackPort_ == loopbackPort) {
                controller->assign(controller->viewerPath_, std::optional<connectivity::PathKind>(path));
            }
        });
    };
    events.viewerRestarted = [weak](std::uint16_t loopbackPort) {
        Log::connection().info("A Viewer from away changed networks; waiting for its new path");
        const auto self = weak.lock();
        if (!self) return;
        self->mainQueue_.async([weak, loopbackPort] {
            const auto controller = weak.lock();
            if (!controller) return;
            controller->mainQueue_.assertCurrent();
            if (controller->server_) controller->server_->viewerChangedNetwork(loopbackPort);
        });
    };
    events.log = [](const std::string& line) { Log::connection().info("{}", line); };
    return events;
}

void HostController::awayStateChanged(away::AwayState state) {
    mainQueue_.assertCurrent();
    // A report of an away host that was already dropped; its final `off` still applies.
    if (!away_ && state != away::AwayState::off) return;
    if (state == awayState_) return;
    assign(awayState_, state);
    Log::connection().info("Access from away: {}", text(state));
}

}  // namespace amberglade::app

#include "amberglade/app/HostController.h"

#include "amberglade/core/Overloaded.h"
#include "amberglade/core/WhileAlive.h"

#include <variant>

namespace amberglade::app {

void HostController::handle(const Server::Event& event) {
    mainQueue_.assertCurrent();
    using S = session::HostServer;
    std::visit(
        Overloaded{
            [&](const S::Listening& listening) {
                assign(port_, std::optional<std::uint16_t>(listening.port));
                assign(problem_, std::optional<std::string>());
                refreshAway();
            },
            [&](const S::Advertised& advertised) {
                assign(serviceName_, std::optional<std::string>(advertised.name));
                assign(localNetwork_, PermissionState::granted);
            },
            [&](const S::Failed& failed) { assign(problem_, std::optional<std::string>(failed.message)); },
            [&](const S::ViewerConnected& connected) {
                assign(viewerName_, std::optional<std::string>(connected.deviceName));
                assign(viewerConnectedAt_, std::optional<identity::Date>(identity::Date::now()));
                viewerLoopbackPort_ = connected.loopbackPort;
                assign(viewerPath_, connected.loopbackPort && away_ ? away_->path(*connected.loopbackPort)
                                                                    : std::optional<connectivity::PathKind>());
                if (cursor_) cursor_->start();
                clipboard_->start();
            },
            [&](const S::Streaming& streaming) {
                assign(stream_, std::optional<session::StreamStatus>(streaming.status));
                assign(isPaused_, false);
            },
            [&](const S::Clipboard& clipboard) {
                services_.pasteboard->writeText(clipboard.content);
                // The copy is the Viewer's own: it must not go back as a copy made here.
                clipboard_->setLastChange(services_.pasteboard->changeCount());
                if (clipboard.content.pastes && server_) server_->pasteOnMac();
            },
            [&](const S::Privacy& privacy) {
                if (!privacy.enabled) {
                    liftCurtain();
                    return;
                }
                lowerCurtain();
                // Without a known Viewer there is nobody whose input must get through.
                if (viewerName_) services_.inputBlock->start();
            },
            [&](const S::MuteMac& mute) {
                muteRequested_ = mute.enabled;
                applySound(mute.enabled || curtainDown_);
            },
            [&](const S::FilesReceived& received) {
                if (!received.files.empty()) {
                    services_.pasteboard->writeFiles(received.files);
                    clipboard_->setLastChange(services_.pasteboard->changeCount());
                }
                // Two deliveries of the same count are still two deliveries.
                receivedFiles_ = ReceivedFiles{static_cast<std::int64_t>(received.files.size()), identity::Date::now()};
                observers_.notify();
            },
            [&](const S::Paired& paired) {
                cancelPairing();
                assign(lastPairedDevice_, std::optional<std::string>(paired.peer.name));
                assign(trustedDevices_, trust_->all());
                refreshAway();
            },
            [&](const S::LocalNetworkDenied&) { assign(localNetwork_, PermissionState::denied); },
            [&](const S::ViewerDisconnected&) { viewerDisconnected(); },
            [&](const S::Paused&) {
                assign(stream_, std::optional<session::StreamStatus>());
                assign(isPaused_, true);
            },
            [&](const S::PairingWithdrawn&) {
                cancelPairing();
                assign(pairingWithdrawn_, true);
            },
        },
        event);
}

void HostController::viewerDisconnected() {
    services_.inputBlock->stop();
    assign(viewerName_, std::optional<std::string>());
    assign(viewerConnectedAt_, std::optional<identity::Date>());
    viewerLoopbackPort_.reset();
    assign(viewerPath_, std::optional<connectivity::PathKind>());
    assign(stream_, std::optional<session::StreamStatus>());
    assign(isPaused_, false);
    if (cursor_) cursor_->stop();
    clipboard_->stop();
    if (curtainWatchdog_) curtainWatchdog_->cancel();
    curtainWatchdog_ =
        mainQueue_.asyncAfter(curtainBackstop, whileAlive(weak_from_this(), &HostController::curtainBackstopFired));
}

}  // namespace amberglade::app

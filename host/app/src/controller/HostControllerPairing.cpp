#include "amberglade/app/HostController.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/WhileAlive.h"

namespace amberglade::app {

void HostController::showPairingCode() {
    mainQueue_.assertCurrent();
    if (!tlsIdentity_) return;
    auto invitation = identity::PairingInvitation::make(hostID(), services_.hostName, tlsIdentity_->publicKeyHash());
    assign(pairingInvitation_, std::optional<identity::PairingInvitation>(invitation));
    assign(lastPairedDevice_, std::optional<std::string>());
    assign(pairingWithdrawn_, false);
    if (server_) server_->setInvitation(std::move(invitation));
    // Cancelled before it is replaced, so an older code's expiry never takes a newer code down.
    if (pairingExpiry_) pairingExpiry_->cancel();
    pairingExpiry_ =
        mainQueue_.asyncAfter(pairingCodeLifetime, whileAlive(weak_from_this(), &HostController::cancelPairing));
    Log::security().info("Showing a pairing code");
}

void HostController::cancelPairing() {
    mainQueue_.assertCurrent();
    if (pairingExpiry_) pairingExpiry_->cancel();
    pairingExpiry_.reset();
    assign(pairingInvitation_, std::optional<identity::PairingInvitation>());
    if (server_) server_->setInvitation(std::nullopt);
}

void HostController::remove(const identity::TrustStore::Peer& peer) {
    mainQueue_.assertCurrent();
    try {
        trust_->remove(peer.keyHash);
        Log::security().info("Removed a paired device");
    } catch (const std::exception& error) {
        assign(problem_, std::optional<std::string>("Couldn't remove " + peer.name + ": " + error.what()));
    }
    // Re-read either way: a failed removal leaves the device in the store's list.
    assign(trustedDevices_, trust_->all());
    // Even when the store kept it, the device's session ends.
    if (server_) server_->forgetDevice(peer.keyHash);
    // Removing the last paired device ends access from away.
    refreshAway();
}

}  // namespace amberglade::app

/*
 * Checks a device's proof against the current invitation and, on a match, turns the two into a
 * claim. The steps run in order: claim takes the invitation out, store tries to save the peer, and
 * settle gets that result. Settle then either puts the invitation back or returns the host's own
 * proof for the device.
 */
#include "amberglade/session/PairingGate.h"

#include "amberglade/core/Log.h"
#include "amberglade/identity/PairingProof.h"
#include "amberglade/protocol/Message.h"

namespace amberglade::session {

using identity::Date;
using identity::PairingInvitation;
using identity::TrustStore;

PairingGate::PairingGate(std::shared_ptr<TrustStore> trust, Bytes hostKeyHash)
    : trust_(std::move(trust)), hostKeyHash_(std::move(hostKeyHash)) {}

bool PairingGate::isTrusted(ByteView keyHash) const { return trust_->peer(keyHash).has_value(); }

void PairingGate::setInvitation(std::optional<PairingInvitation> invitation) {
    // Withdrawals count too, so settle can tell that the invitation was replaced or withdrawn
    // after a claim.
    ++invitationNumber_;
    if (invitation) {
        invitation_ = std::move(invitation);
        failures_ = 0;
    } else {
        invitation_.reset();
    }
}

std::optional<PairingGate::Claim> PairingGate::claim(ByteView peerKeyHash, const std::string& deviceName,
                                                     ByteView proof) {
    if (!invitation_) return std::nullopt;

    Bytes expected = identity::PairingProof::viewer(invitation_->secret, hostKeyHash_, peerKeyHash);
    const bool matches = identity::PairingProof::isValid(proof, expected);
    wipe(expected);

    if (!matches) {
        // Wrong proofs add up across devices; only a new invitation sets the count back to zero.
        ++failures_;
        Log::security().error("A device's pairing proof didn't match");
        if (failures_ >= mostWrongProofs) {
            invitation_.reset();
            if (onCodeWithdrawn) onCodeWithdrawn();
        }
        return std::nullopt;
    }

    // The name is cut here too, whoever calls: the stored list must stay small enough to read back.
    TrustStore::Peer peer{Bytes(peerKeyHash.begin(), peerKeyHash.end()), Hello::boundedDeviceName(deviceName),
                          std::nullopt, Date::now()};
    Claim claimed{std::move(peer), std::move(*invitation_), invitationNumber_};
    // Moving the value out leaves the optional engaged, so without this reset a second claim would
    // be checked against a moved-from invitation.
    invitation_.reset();
    return claimed;
}

bool PairingGate::store(const Claim& claim) const {
    try {
        trust_->add(claim.peer);
        return true;
    } catch (const std::exception& error) {
        Log::security().error("Couldn't save a paired device: {}", error.what());
        return false;
    }
}

std::optional<Bytes> PairingGate::settle(const Claim& claim, bool stored) {
    if (!stored) {
        // Claimed under number 3 with the gate now at 4, the old invitation stays gone rather than
        // overwrite the newer choice.
        if (invitationNumber_ == claim.invitationNumber) invitation_ = claim.invitation;
        return std::nullopt;
    }
    Log::security().info("Paired a new device");
    if (onPaired) onPaired(claim.peer);
    return identity::PairingProof::host(claim.invitation.secret, hostKeyHash_, claim.peer.keyHash);
}

}  // namespace amberglade::session

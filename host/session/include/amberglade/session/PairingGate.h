#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/identity/PairingInvitation.h"
#include "amberglade/identity/TrustStore.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace amberglade::session {

// Decides whether a greeting Viewer may go on, and turns a new Viewer's pairing proof into a
// paired device. One gate serves every session of the host; it is used only on the server queue.
class PairingGate {
public:
    // Wrong proofs after which the code being shown is withdrawn. Counted across sessions, so
    // guessing with many connections is no easier than with one.
    static constexpr int mostWrongProofs = 3;

    PairingGate(std::shared_ptr<identity::TrustStore> trust, Bytes hostKeyHash);

    std::function<void(const identity::TrustStore::Peer&)> onPaired;
    std::function<void()> onCodeWithdrawn;

    bool isTrusted(ByteView keyHash) const;
    bool hasInvitation() const { return invitation_.has_value(); }

    // A new invitation replaces the old one and starts the count of wrong proofs afresh; clearing
    // it leaves the count.
    void setInvitation(std::optional<identity::PairingInvitation> invitation);
    int failures() const { return failures_; }

    // The host's proof when the Viewer is now paired; nothing otherwise. The device is stored with
    // its name cut as `Hello::boundedDeviceName` cuts it.
    std::optional<Bytes> verify(ByteView peerKeyHash, const std::string& deviceName, ByteView proof);

private:
    std::shared_ptr<identity::TrustStore> trust_;
    Bytes hostKeyHash_;
    std::optional<identity::PairingInvitation> invitation_;
    int failures_ = 0;
};

}  // namespace amberglade::session

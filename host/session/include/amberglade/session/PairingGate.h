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
// paired device. One gate serves every session of the host; it is used only on the server queue,
// but for `store`, which writes the keychain and so runs on a blocking thread in between `claim`
// and `settle`.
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

    // A proof that matched the code being shown, which it took: one code pairs one device, so
    // nobody else can present it while the device is stored.
    struct Claim {
        identity::TrustStore::Peer peer;
        identity::PairingInvitation invitation;
        // Which invitation the code was, to tell whether a newer one came while storing.
        std::uint64_t invitationNumber = 0;
    };

    // The claim when the proof matches the code; nothing otherwise (a wrong proof counts). The
    // device is to be stored with its name cut as `Hello::boundedDeviceName` cuts it.
    std::optional<Claim> claim(ByteView peerKeyHash, const std::string& deviceName, ByteView proof);
    // Stores the claimed device; false when it could not be saved. Any thread; blocks on the keychain.
    bool store(const Claim& claim) const;
    // The host's proof when the device was stored and is now paired; nothing otherwise, and the
    // code is shown again unless another one replaced or cleared it meanwhile.
    std::optional<Bytes> settle(const Claim& claim, bool stored);

private:
    const std::shared_ptr<identity::TrustStore> trust_;
    const Bytes hostKeyHash_;
    std::optional<identity::PairingInvitation> invitation_;
    std::uint64_t invitationNumber_ = 0;
    int failures_ = 0;
};

}  // namespace amberglade::session

#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/Uuid.h"

#include <optional>
#include <string>
#include <string_view>

namespace amberglade::identity {

// The one-time code a host shows as a QR image: who the host is and a fresh secret that both
// ends prove knowledge of when they pair. The secret is never stored; it is wiped when the
// invitation goes.
struct PairingInvitation {
    Uuid hostID;
    std::string hostName;
    Bytes hostKeyHash;
    Bytes secret;

    PairingInvitation(Uuid hostID, std::string hostName, Bytes hostKeyHash, Bytes secret);
    PairingInvitation(const PairingInvitation&) = default;
    PairingInvitation(PairingInvitation&&) = default;
    PairingInvitation& operator=(const PairingInvitation&) = default;
    PairingInvitation& operator=(PairingInvitation&&) = default;
    ~PairingInvitation() { wipe(secret); }

    // An invitation with a new 32-byte secret from the system's secure random source.
    static PairingInvitation make(Uuid hostID, std::string hostName, Bytes hostKeyHash);

    // amberglade://pair?v=1&h=<UUID>&n=<name>&k=<key hash>&s=<secret>, binary values in base64url
    // without padding. Carries the secret: never log it.
    std::string url() const;

    // The Viewer's reading of a scanned code; nothing when it is not a valid pairing URL.
    static std::optional<PairingInvitation> parse(std::string_view url);

    bool operator==(const PairingInvitation&) const = default;
};

}  // namespace amberglade::identity

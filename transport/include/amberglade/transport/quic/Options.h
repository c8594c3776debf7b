#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/Clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace amberglade::transport::quic {

// A certificate and its private key, both PEM (the key PKCS#8), presented in the TLS handshake.
struct TlsCredentials {
    std::string certificatePem;
    std::string privateKeyPem;
};

// Judges the peer's leaf certificate (DER) during the handshake; false refuses the handshake.
// Called on the owner's queue.
using PeerVerifier = std::function<bool(ByteView leafCertificateDer)>;

// The UDP payload limit that every connection of a listener keeps, and that a dialer keeps when
// its datagrams pass through a proxy.
inline constexpr std::size_t proxiedDatagramSize = 1200;

// How long `Connection::cancelAfterDelivery` waits by default for the peer to acknowledge.
inline constexpr Duration defaultDeliveryLimit = std::chrono::seconds(2);

// The QUIC options both ends share.
struct TransportOptions {
    // The one application protocol offered and required (ALPN).
    std::string applicationProtocol = "amberglade/1";
    // Largest UDP payload sent and accepted; none lets the stack probe the path for a larger one.
    std::optional<std::size_t> maxUdpPayloadSize = proxiedDatagramSize;
    // Bidirectional streams the peer may have open at once.
    std::uint64_t maxBidirectionalStreams = 8;
    Duration idleTimeout = std::chrono::seconds(60);
    // Bytes one stream may hold for its peer: handed to `Stream::send` and not yet acknowledged.
    // The largest frame the message protocol allows (16 MiB) fits with as much again in flight, so
    // only a peer that stops taking data reaches it. A send beyond it is refused (`backlogFull`).
    std::size_t streamBacklogLimit = 32 * 1024 * 1024;
};

}  // namespace amberglade::transport::quic

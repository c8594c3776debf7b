#pragma once

#include "amberglade/core/SerialQueue.h"
#include "amberglade/transport/quic/Connection.h"
#include "amberglade/transport/quic/Options.h"
#include "amberglade/transport/quic/QuicError.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace amberglade::transport::quic {

namespace detail {
class ServerDemux;
}

// A QUIC server on one UDP socket (dual-stack where IPv6 exists, no address reuse), which tells
// its connections apart by connection id and hands out every connection whose handshake it
// accepted. The peer must present a certificate; `verifyPeer` judges it. All work and every event
// runs on the queue given at construction, and so do the connections it hands out.
class Listener {
public:
    // What half-open handshakes may cost. Until its handshake is done a peer has proved nothing,
    // yet each handshake holds TLS and QUIC state and costs signing work; these bounds keep that
    // small and keep established connections' packets ahead of new peers. Initials beyond a bound
    // go unanswered; the peer's stack sends them again later.
    struct HandshakeLimits {
        // Handshakes in progress at once.
        std::size_t mostInProgress = 32;
        // Handshakes in progress from one source: an address, or on loopback an address and port,
        // since every Viewer from away arrives through the loopback proxy from a port of its own.
        std::size_t mostPerSource = 4;
        // With this many handshakes in progress, a new peer must first prove its address by
        // returning a Retry token; 0 asks it of every peer.
        std::size_t retryFrom = 4;
        // Handshakes started from one read of the socket's waiting datagrams.
        std::size_t mostStartedPerRead = 4;
    };

    struct Options {
        // None or 0: any free port.
        std::optional<std::uint16_t> port;
        TlsCredentials credentials;
        // Judges the certificate every peer must present; none accepts any certificate.
        PeerVerifier verifyPeer;
        // The payload limit is always `proxiedDatagramSize`.
        TransportOptions transport;
        HandshakeLimits handshakes;
    };

    struct Ready {
        std::uint16_t port;
    };
    // The socket could not be opened (a port already taken gives `addressInUse`) or stopped
    // working. The listener stays failed until it is cancelled.
    struct Failed {
        QuicError error;
    };
    // A connection whose handshake is done, not yet started.
    struct NewConnection {
        std::shared_ptr<Connection> connection;
    };
    using Event = std::variant<Ready, Failed, NewConnection>;
    using Handler = std::function<void(Event)>;

    // Opens nothing yet. Throws QuicError (tls) when the credentials cannot be used.
    Listener(Options options, SerialQueue& queue);
    // Cancels.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Any thread: opens the socket and starts accepting.
    void start(Handler handler);
    // Any thread: stops accepting and reports nothing further. Connections already handed out live
    // on (the socket stays open for them) until their owners close them.
    void cancel();
    SerialQueue& queue() const { return queue_; }

private:
    SerialQueue& queue_;
    std::shared_ptr<detail::ServerDemux> demux_;
    std::uint16_t port_ = 0;
};

}  // namespace amberglade::transport::quic

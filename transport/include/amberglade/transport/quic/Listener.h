#pragma once

#include "amberglade/core/SerialQueue.h"
#include "amberglade/transport/quic/Connection.h"
#include "amberglade/transport/quic/Options.h"
#include "amberglade/transport/quic/QuicError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace amberglade::quic {

namespace detail {
class ServerDemux;
}

// A QUIC server on one UDP socket (dual-stack where IPv6 exists, no address reuse), which tells
// its connections apart by connection id and hands out every connection whose handshake it
// accepted. The peer must present a certificate; `verifyPeer` judges it. All work and every event
// runs on the queue given at construction, and so do the connections it hands out.
class Listener {
public:
    struct Options {
        // None or 0: any free port.
        std::optional<std::uint16_t> port;
        TlsCredentials credentials;
        // Judges the certificate every peer must present; none accepts any certificate.
        PeerVerifier verifyPeer;
        // The payload limit is always `proxiedDatagramSize`.
        TransportOptions transport;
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

}  // namespace amberglade::quic

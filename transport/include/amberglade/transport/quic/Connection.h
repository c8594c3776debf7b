#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/transport/quic/Endpoint.h"
#include "amberglade/transport/quic/Options.h"
#include "amberglade/transport/quic/QuicError.h"
#include "amberglade/transport/quic/Stream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace amberglade::transport::quic {

namespace detail {
class ConnectionCore;
}

// One QUIC connection: a group of bidirectional streams to one peer, over TLS 1.3 with
// certificates at both ends. A listener hands out the connections that peers open; `dial` opens one.
// All QUIC and TLS work runs on the queue given at creation (for accepted connections, the
// listener's); events are delivered there. Dropping the last reference cancels the connection,
// unless a cancel was already asked for.
class Connection {
public:
    struct Ready {};
    struct Failed {
        QuicError error;
    };
    struct Cancelled {};
    // A stream the peer opened, not yet started.
    struct IncomingStream {
        std::shared_ptr<Stream> stream;
    };
    // Ready once the handshake is done (for a dialed connection, once the server confirmed it);
    // IncomingStream any number of times; then exactly one of Failed or Cancelled, after which
    // nothing follows.
    using Event = std::variant<Ready, Failed, Cancelled, IncomingStream>;
    using Handler = std::function<void(Event)>;

    struct DialOptions {
        // Presented as the client certificate when given.
        std::optional<TlsCredentials> credentials;
        // Judges the server's certificate; none accepts any server.
        PeerVerifier verifyPeer;
        TransportOptions transport;
    };

    // Creates a connection to `remote`; nothing happens before `start`. Throws QuicError (tls)
    // when the credentials cannot be used.
    static std::shared_ptr<Connection> dial(const Endpoint& remote, DialOptions options, SerialQueue& queue);
    // The same for a host name or address text; the name is resolved once the connection starts.
    static std::shared_ptr<Connection> dial(std::string host, std::uint16_t port, DialOptions options,
                                            SerialQueue& queue);

    // Made by `dial` and by the listener; not for callers.
    explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Any thread. Starts dialing, or, for an accepted connection, reports Ready and the streams
    // that arrived meanwhile.
    void start(Handler handler);
    // On the queue only. A new outgoing stream, or none before Ready, after the end, or while the
    // peer allows no further stream.
    std::shared_ptr<Stream> openStream();
    // Any thread. Closes at once; unacknowledged data is lost.
    void cancel();
    // Any thread. Lets everything already handed to the streams reach the peer and be acknowledged,
    // for at most `limit`, then closes; later sends fail.
    void cancelAfterDelivery(Duration limit = defaultDeliveryLimit);

    // Any thread. The peer's address, once known.
    std::optional<Endpoint> remoteEndpoint() const;
    // Any thread. The peer's leaf certificate (DER), once the handshake has accepted it.
    std::optional<Bytes> peerCertificate() const;
    SerialQueue& queue() const;

private:
    std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace amberglade::transport::quic

/*
 * Routes each datagram of one UDP socket to its connection by destination id, and treats unknown
 * ids as possible new peers. A new peer passes token check and admission, then is held in
 * `handshaking_` until it is established, finished or ended. `live_` tracks connections until
 * `ended`, and the socket closes once accepting has stopped and `live_` is empty. Everything runs
 * on the queue, so the tables need no lock.
 */
#include "ServerDemux.h"

#include "amberglade/core/WhileAlive.h"

#include <boost/asio/error.hpp>

namespace amberglade::transport::quic::detail {
namespace {

// The length of the connection ids this server issues, which short-header packets carry unmarked.
constexpr std::size_t connectionIdLength = 16;

// Ids are raw bytes and may contain zeros, so the length is passed explicitly.
std::string keyOf(ByteView id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }

}  // namespace

std::shared_ptr<ServerDemux> ServerDemux::make(SerialQueue& queue, TransportOptions options,
                                               Listener::HandshakeLimits limits, std::shared_ptr<const TlsContext> tls,
                                               PeerVerifier verifyPeer) {
    // The constructor is private, which rules out `make_shared`. Shared ownership is required, as
    // `start` and `acceptNew` take pointers to this object from itself.
    return std::shared_ptr<ServerDemux>(
        new ServerDemux(queue, std::move(options), limits, std::move(tls), std::move(verifyPeer)));
}

ServerDemux::ServerDemux(SerialQueue& queue, TransportOptions options, Listener::HandshakeLimits limits,
                         std::shared_ptr<const TlsContext> tls, PeerVerifier verifyPeer)
    : queue_(queue),
      options_(std::move(options)),
      tls_(std::move(tls)),
      verifyPeer_(std::move(verifyPeer)),
      admission_(limits),
      socket_(UdpSocket::make(queue)) {}

void ServerDemux::start(std::uint16_t port, Listener::Handler handler) {
    // Stored before binding, so that a failed bind can already be reported.
    handler_ = std::move(handler);
    if (const auto error = socket_->bindWildcard(port)) {
        const bool taken = error == boost::asio::error::address_in_use;
        report(Listener::Failed{
            QuicError(taken ? QuicError::Kind::addressInUse : QuicError::Kind::socket,
                      "Could not listen on UDP port " + std::to_string(port) + ": " + error.message())});
        return;
    }
    accepting_ = true;
    // The callbacks hold the demux weakly: the demux owns the socket, and strong pointers in the
    // socket's callbacks would keep both alive in a cycle.
    std::weak_ptr<ServerDemux> weak = weak_from_this();
    socket_->startReceiving(
        whileAlive(weak, &ServerDemux::onDatagram),
        [weak](const boost::system::error_code& error) {
            if (auto self = weak.lock()) {
                self->report(
                    Listener::Failed{QuicError(QuicError::Kind::socket, "The UDP socket failed: " + error.message())});
            }
        },
        [weak] {
            if (auto self = weak.lock()) self->admission_.readEnded();
        });
    report(Listener::Ready{socket_->localEndpoint().port()});
}

void ServerDemux::stopAccepting() {
    accepting_ = false;
    handler_ = nullptr;
    // Cancelling can call back into `ended`, which erases from `handshaking_`, so the loop works
    // on a copy that also keeps the connections alive.
    std::vector<std::shared_ptr<ConnectionCore>> unfinished;
    for (const auto& [pointer, connection] : handshaking_) unfinished.push_back(connection);
    for (auto& connection : unfinished) connection->cancel();
    // Needed here for the case that no connection is live, when no later `ended` would close the
    // socket.
    closeWhenIdle();
}

void ServerDemux::onDatagram(const udp::endpoint& from, ByteView datagram) {
    ngtcp2_version_cid ids{};
    // The id length matters for short headers only, which do not state it; long headers carry
    // their own.
    if (ngtcp2_pkt_decode_version_cid(&ids, datagram.data(), datagram.size(), connectionIdLength) != 0) return;
    const auto found = routes_.find(keyOf(ByteView(ids.dcid, ids.dcidlen)));
    if (found != routes_.end()) {
        if (auto connection = found->second.lock()) {
            connection->receivePacket(from, datagram);
            return;
        }
        // The connection is gone but its route remained. The datagram then goes on as if its id
        // were unknown.
        routes_.erase(found);
    }
    if (accepting_) acceptNew(from, datagram);
}

void ServerDemux::acceptNew(const udp::endpoint& from, ByteView datagram) {
    ngtcp2_pkt_hd header{};
    // Only an Initial that can open a connection gets past this, so stray packets for forgotten
    // connections end here.
    if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0) return;
    const auto now = static_cast<ngtcp2_tstamp>(queue_.clock().now().count());
    std::optional<ngtcp2_cid> retriedFrom;
    if (RetryTokens::carriesRetryToken(header)) {
        retriedFrom = retryTokens_.originalDestination(header, from, now);
        // A forged, stale or misdirected token proves nothing and earns no answer.
        if (!retriedFrom) return;
    }
    switch (admission_.judge(from, retriedFrom.has_value())) {
    case HandshakeAdmission::Verdict::drop: return;
    case HandshakeAdmission::Verdict::retry: {
        const Bytes retry = retryTokens_.retryPacket(header, from, now);
        if (!retry.empty()) socket_->send(from, retry);
        return;
    }
    case HandshakeAdmission::Verdict::start: break;
    }
    auto connection = ConnectionCore::make(Role::server, queue_, options_, tls_, verifyPeer_);
    // Registered before `accept`, so that calls the connection makes back into this port find
    // their entries.
    live_.insert(connection.get());
    handshaking_[connection.get()] = connection;
    admission_.started(connection.get(), from);
    if (!connection->accept(shared_from_this(), header, from, retriedFrom)) {
        // Takes back all three registrations, or the failed attempt would use up a handshake slot
        // and keep the socket open.
        live_.erase(connection.get());
        handshakeOver(*connection);
        return;
    }
    connection->receivePacket(from, datagram);
}

// Reached from `established`, `finished` and `ended`, often more than once for one connection;
// repeats change nothing. After the first erase the address serves only as a key.
void ServerDemux::handshakeOver(ConnectionCore& connection) {
    handshaking_.erase(&connection);
    admission_.ended(&connection);
}

void ServerDemux::addConnectionId(ByteView id, const std::shared_ptr<ConnectionCore>& connection) {
    routes_[keyOf(id)] = connection;
}

void ServerDemux::removeConnectionId(ByteView id) { routes_.erase(keyOf(id)); }

void ServerDemux::established(const std::shared_ptr<ConnectionCore>& connection) {
    handshakeOver(*connection);
    if (!accepting_ || !handler_) {
        // Accepting stopped while the handshake was finishing, so nobody can take the connection.
        // The cancel is queued to run outside this callback, and the capture keeps the connection
        // alive until then.
        queue_.async([connection] { connection->cancel(); });
        return;
    }
    report(Listener::NewConnection{std::make_shared<Connection>(connection)});
}

void ServerDemux::ended(ConnectionCore& connection) {
    live_.erase(&connection);
    handshakeOver(connection);
    closeWhenIdle();
}

void ServerDemux::closeWhenIdle() {
    // Established connections still need the socket after the listener stops, so both conditions
    // must hold.
    if (!accepting_ && live_.empty()) socket_->close();
}

void ServerDemux::report(Listener::Event event) {
    if (!handler_) return;
    // Called through a copy, so the running function survives if `handler_` is cleared during the
    // call.
    auto handler = handler_;
    handler(std::move(event));
}

}  // namespace amberglade::transport::quic::detail

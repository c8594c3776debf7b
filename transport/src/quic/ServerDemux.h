#pragma once

#include "ConnectionCore.h"
#include "HandshakeAdmission.h"
#include "PacketPort.h"
#include "RetryTokens.h"
#include "TlsContext.h"
#include "UdpSocket.h"

#include "amberglade/transport/quic/Listener.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace amberglade::transport::quic::detail {

// The listener's socket and its routing table from connection id to connection. It outlives the
// listener while connections it accepted still run, and closes the socket after the last of them.
// New peers start handshakes only within the listener's handshake limits.
class ServerDemux final : public PacketPort, public std::enable_shared_from_this<ServerDemux> {
public:
    static std::shared_ptr<ServerDemux> make(SerialQueue& queue, TransportOptions options,
                                             Listener::HandshakeLimits limits, std::shared_ptr<const TlsContext> tls,
                                             PeerVerifier verifyPeer);

    // On the queue.
    void start(std::uint16_t port, Listener::Handler handler);
    void stopAccepting();

    udp::endpoint localEndpoint() const override { return socket_->localEndpoint(); }
    void send(const udp::endpoint& to, ByteView packet) override { socket_->send(to, packet); }
    void send(const udp::endpoint& to, ByteView packets, std::span<const std::size_t> lengths) override {
        socket_->send(to, packets, lengths);
    }
    void addConnectionId(ByteView id, const std::shared_ptr<ConnectionCore>& connection) override;
    void removeConnectionId(ByteView id) override;
    void established(const std::shared_ptr<ConnectionCore>& connection) override;
    void finished(ConnectionCore& connection) override { handshakeOver(connection); }
    void ended(ConnectionCore& connection) override;

private:
    ServerDemux(SerialQueue& queue, TransportOptions options, Listener::HandshakeLimits limits,
                std::shared_ptr<const TlsContext> tls, PeerVerifier verifyPeer);

    void onDatagram(const udp::endpoint& from, ByteView datagram);
    void acceptNew(const udp::endpoint& from, ByteView datagram);
    void handshakeOver(ConnectionCore& connection);
    void closeWhenIdle();
    void report(Listener::Event event);

    SerialQueue& queue_;
    const TransportOptions options_;
    const std::shared_ptr<const TlsContext> tls_;
    const PeerVerifier verifyPeer_;
    HandshakeAdmission admission_;
    const RetryTokens retryTokens_;
    std::shared_ptr<UdpSocket> socket_;
    Listener::Handler handler_;
    bool accepting_ = false;
    // Routes hold connections weakly: a connection lives through its owner's handle, its timers,
    // or, until its handshake is done, `handshaking_`.
    std::unordered_map<std::string, std::weak_ptr<ConnectionCore>> routes_;
    std::unordered_map<ConnectionCore*, std::shared_ptr<ConnectionCore>> handshaking_;
    std::unordered_set<ConnectionCore*> live_;
};

}  // namespace amberglade::transport::quic::detail

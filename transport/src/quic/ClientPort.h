/*
 * Sends a dialed connection's packets through a socket used by that connection alone. With no
 * other connection to tell apart, the calls that register connection ids or report progress do
 * nothing.
 */
#pragma once

#include "PacketPort.h"
#include "UdpSocket.h"

#include <memory>

namespace amberglade::transport::quic::detail {

// A dialed connection's own socket: every packet on it belongs to that one connection.
class ClientPort final : public PacketPort {
public:
    explicit ClientPort(std::shared_ptr<UdpSocket> socket) : socket_(std::move(socket)) {}

    udp::endpoint localEndpoint() const override { return socket_->localEndpoint(); }
    void send(const udp::endpoint& to, ByteView packet) override { socket_->send(to, packet); }
    void send(const udp::endpoint& to, ByteView packets, std::span<const std::size_t> lengths) override {
        socket_->send(to, packets, lengths);
    }
    void addConnectionId(ByteView, const std::shared_ptr<ConnectionCore>&) override {}
    void removeConnectionId(ByteView) override {}
    void established(const std::shared_ptr<ConnectionCore>&) override {}
    void finished(ConnectionCore&) override {}
    // Only the end closes the socket; finished leaves it open, so packets can still pass between
    // the two.
    void ended(ConnectionCore&) override { socket_->close(); }

private:
    std::shared_ptr<UdpSocket> socket_;
};

}  // namespace amberglade::transport::quic::detail

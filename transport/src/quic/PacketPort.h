#pragma once

#include "amberglade/core/Bytes.h"

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <memory>
#include <span>

namespace amberglade::transport::quic::detail {

class ConnectionCore;
using boost::asio::ip::udp;

// How a connection reaches the network: its socket and, on a server, the table that routes the
// socket's packets to connections by connection id. Every call is made on the queue.
class PacketPort {
public:
    virtual ~PacketPort() = default;

    virtual udp::endpoint localEndpoint() const = 0;
    virtual void send(const udp::endpoint& to, ByteView packet) = 0;
    // Packets to one destination laid end to end, `lengths` giving their sizes in order (at most
    // `UdpSocket::maxBatch`), sent in as few system calls as the socket manages.
    virtual void send(const udp::endpoint& to, ByteView packets, std::span<const std::size_t> lengths) = 0;
    virtual void addConnectionId(ByteView id, const std::shared_ptr<ConnectionCore>& connection) = 0;
    virtual void removeConnectionId(ByteView id) = 0;
    // A server connection finished its handshake and may be handed out.
    virtual void established(const std::shared_ptr<ConnectionCore>& connection) = 0;
    // The connection reported its end; from now on only its own timers keep it alive.
    virtual void finished(ConnectionCore& connection) = 0;
    // The connection neither sends nor receives any more.
    virtual void ended(ConnectionCore& connection) = 0;
};

}  // namespace amberglade::transport::quic::detail

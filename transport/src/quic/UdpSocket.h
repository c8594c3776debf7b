#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <functional>
#include <memory>

namespace amberglade::transport::quic::detail {

using boost::asio::ip::udp;

// A non-blocking UDP socket whose receive loop runs on a serial queue. The loop keeps the socket
// alive until `close`.
class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
public:
    using DatagramHandler = std::function<void(const udp::endpoint& from, ByteView datagram)>;
    using ErrorHandler = std::function<void(const boost::system::error_code& error)>;
    using ReadEndHandler = std::function<void()>;

    static std::shared_ptr<UdpSocket> make(SerialQueue& queue);

    // Listening: the wildcard address on `port` (0: any), dual-stack where the system has IPv6.
    // No address reuse, so a port in use is refused.
    boost::system::error_code bindWildcard(std::uint16_t port);
    // Dialing: any port of the remote address's family.
    boost::system::error_code bindFor(const udp::endpoint& remote);

    // On the queue. `onReadEnd` runs after each run of datagrams read in one go.
    void startReceiving(DatagramHandler onDatagram, ErrorHandler onError, ReadEndHandler onReadEnd = {});
    // On the queue. A datagram the system cannot take at once is dropped, like one lost on the way.
    void send(const udp::endpoint& to, ByteView datagram);
    void close();
    bool isOpen() const { return socket_.is_open(); }
    udp::endpoint localEndpoint() const { return local_; }

private:
    explicit UdpSocket(SerialQueue& queue);

    boost::system::error_code finishOpen(const udp::endpoint& bindTo);
    void receiveNext();
    void deliver(std::size_t length);

    udp::socket socket_;
    udp::endpoint local_;
    udp::endpoint sender_;
    std::array<std::uint8_t, 65536> buffer_{};
    DatagramHandler onDatagram_;
    ErrorHandler onError_;
    ReadEndHandler onReadEnd_;
};

}  // namespace amberglade::transport::quic::detail

#pragma once

#include "amberglade/connectivity/TransportAddress.h"
#include "amberglade/core/SerialQueue.h"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace amberglade::connectivity {

// One non-blocking UDP socket, optionally tied to one interface or to the loopback address, that
// hands every received datagram with its sender to its owner's serial queue.
//
// Belongs to one queue: `onDatagram` runs there, and `setOnDatagram`, `send`, `sendBytes` and
// `close` are called there. Owned through shared_ptr; the read wait holds it weakly, and releasing
// the last reference on any thread closes the descriptor on the queue.
class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
public:
    enum class Family { ipv4, ipv6 };
    using DatagramHandler = std::function<void(const Bytes& datagram, const TransportAddress& sender)>;

    // `call`: the system call that failed ("socket", "setsockopt", "bind") and its errno.
    class SocketError : public std::runtime_error {
    public:
        SocketError(std::string call, int error);
        const std::string& call() const { return call_; }
        int error() const { return error_; }

    private:
        std::string call_;
        int error_;
    };

    // Binds to 127.0.0.1 / ::1 with `loopback`, else to the wildcard; `interface` != 0 ties the
    // socket to that interface index. Receiving when it returns, into `onDatagram` (none: dropped
    // until `setOnDatagram`), which a caller off the queue must give here. Throws SocketError.
    static std::shared_ptr<UdpSocket> make(Family family, std::uint16_t port, bool loopback, std::uint32_t interface,
                                           SerialQueue& queue, DatagramHandler onDatagram = {});
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    Family family() const { return family_; }
    std::uint32_t interface() const { return interface_; }
    // The port the system bound; 0 when it could not be read.
    std::uint16_t port() const { return port_; }
    bool isClosed() const { return closed_; }

    void setOnDatagram(DatagramHandler handler);
    // True when the whole datagram went to the system; false when closed, the destination's family
    // is not the socket's, or the system took less. Never blocks, never queues, never throws.
    bool send(const Bytes& datagram, const TransportAddress& destination);
    // sendto without the checks; the system call's count or -1.
    long sendBytes(const Bytes& datagram, const TransportAddress& destination);
    // Stops receiving and closes the descriptor; again does nothing.
    void close();

    // Datagrams received but not handed on (a sender of another family).
    std::uint64_t droppedCount() const { return dropped_; }

private:
    UdpSocket(Family family, std::uint32_t interface, SerialQueue& queue);
    void open(std::uint16_t port, bool loopback);
    void waitForDatagrams();
    void readAll();

    const Family family_;
    const std::uint32_t interface_;
    // A handle of its own on the owner's queue: the socket may outlive its owner.
    SerialQueue queue_;
    std::uint16_t port_ = 0;
    bool closed_ = false;
    DatagramHandler onDatagram_ = [](const Bytes&, const TransportAddress&) {};
    std::unique_ptr<boost::asio::ip::udp::socket> socket_;
    Bytes buffer_;
    std::uint64_t dropped_ = 0;
};

}  // namespace amberglade::connectivity

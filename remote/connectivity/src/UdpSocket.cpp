#include "amberglade/connectivity/UdpSocket.h"

#include "amberglade/core/OnFailure.h"
#include "amberglade/core/WhileAlive.h"

#include <boost/asio/bind_executor.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace amberglade::connectivity {
namespace {

using udp = boost::asio::ip::udp;

constexpr std::size_t largestDatagram = 65536;
// Datagrams read in one go before the queue serves its other work, timers among it.
constexpr int datagramsPerRun = 64;
// DSCP AF41, the class of interactive video, in the byte IP_TOS and IPV6_TCLASS take.
constexpr int interactiveVideoClass = 0x88;

TransportAddress bindAddress(UdpSocket::Family family, bool loopback, std::uint16_t port) {
    if (family == UdpSocket::Family::ipv4) return {loopback ? Bytes{127, 0, 0, 1} : Bytes(4, 0), port};
    Bytes ipv6(16, 0);
    if (loopback) ipv6.back() = 1;
    return {std::move(ipv6), port};
}

}  // namespace

UdpSocket::SocketError::SocketError(std::string call, int error)
    : std::runtime_error(call + " failed: " + std::system_category().message(error)),
      call_(std::move(call)),
      error_(error) {}

std::shared_ptr<UdpSocket> UdpSocket::make(Family family, std::uint16_t port, bool loopback, std::uint32_t interface,
                                           SerialQueue& queue, DatagramHandler onDatagram) {
    std::shared_ptr<UdpSocket> socket(new UdpSocket(family, interface, queue));
    socket->open(port, loopback);
    // Set before the first run is queued, which orders it before every read on the queue.
    if (onDatagram) socket->onDatagram_ = std::move(onDatagram);
    // The first wait starts on the queue, the only place that touches the asio socket. What arrives
    // before it waits in the system's buffer and is read by this first run.
    queue.async(whileAlive(std::weak_ptr(socket), &UdpSocket::readAll));
    return socket;
}

UdpSocket::UdpSocket(Family family, std::uint32_t interface, SerialQueue& queue)
    : family_(family), interface_(interface), queue_(SerialQueue::sharing(queue)), buffer_(largestDatagram) {}

UdpSocket::~UdpSocket() {
    if (!socket_) return;
    // The reactor may be handling the descriptor on another thread right now; closing it on the
    // queue keeps the close in line with everything else that touches the asio socket.
    queue_.async([socket = std::shared_ptr<udp::socket>(std::move(socket_))] {
        boost::system::error_code ignored;
        socket->close(ignored);
    });
}

void UdpSocket::open(std::uint16_t port, bool loopback) {
    const bool ipv6 = family_ == Family::ipv6;
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) throw SocketError("socket", errno);
    // Until the reactor holds the descriptor, a failure closes it here.
    OnFailure closeSocket([fd] { ::close(fd); });

    const int on = 1;
    if (ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (interface_ != 0) {
        const int index = static_cast<int>(interface_);
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
            throw SocketError("setsockopt", errno);
        }
    }
    if (!loopback) {
        // Only a hint to the networks on the way; a refusal changes nothing for us.
        const int trafficClass = interactiveVideoClass;
        if (ipv6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof trafficClass);
        } else {
            setsockopt(fd, IPPROTO_IP, IP_TOS, &trafficClass, sizeof trafficClass);
        }
    }
    if (const int flags = fcntl(fd, F_GETFL); flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    sockaddr_storage local{};
    const socklen_t localLength = bindAddress(family_, loopback, port).toSocketAddress(local);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), localLength) != 0) throw SocketError("bind", errno);

    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        if (const auto address = TransportAddress::fromSocketAddress(reinterpret_cast<const sockaddr*>(&bound))) {
            port_ = address->port;
        }
    }

    socket_ = std::make_unique<udp::socket>(queue_.executor());
    boost::system::error_code error;
    socket_->assign(ipv6 ? udp::v6() : udp::v4(), fd, error);
    if (error) {
        // The reactor refused the descriptor, so it was never handed over.
        socket_.reset();
        throw SocketError("epoll_ctl", error.value());
    }
}

void UdpSocket::setOnDatagram(DatagramHandler handler) { onDatagram_ = std::move(handler); }

bool UdpSocket::send(const Bytes& datagram, const TransportAddress& destination) {
    if (closed_) return false;
    if (destination.isIPv4() != (family_ == Family::ipv4)) return false;
    return sendBytes(datagram, destination) == static_cast<long>(datagram.size());
}

long UdpSocket::sendBytes(const Bytes& datagram, const TransportAddress& destination) {
    sockaddr_storage remote{};
    const socklen_t remoteLength = destination.toSocketAddress(remote);
    return ::sendto(socket_->native_handle(), datagram.data(), datagram.size(), 0,
                    reinterpret_cast<const sockaddr*>(&remote), remoteLength);
}

void UdpSocket::close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_->close(ignored);
}

void UdpSocket::waitForDatagrams() {
    socket_->async_wait(udp::socket::wait_read,
                        boost::asio::bind_executor(queue_.executor(),
                                                   [weak = weak_from_this()](const boost::system::error_code& error) {
                                                       if (error) return;
                                                       if (const auto self = weak.lock()) self->readAll();
                                                   }));
}

void UdpSocket::readAll() {
    for (int read = 0; read < datagramsPerRun; ++read) {
        if (closed_) return;
        sockaddr_storage sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t count = ::recvfrom(socket_->native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (count < 0) {
            if (errno == EINTR) continue;
            // Drained, or failing: the next arrival brings the next run. Arming the wait hands the
            // descriptor back to the reactor, which looks at its readiness afresh, so a datagram that
            // slipped in after the last receive is not missed although readiness is edge-triggered.
            waitForDatagrams();
            return;
        }
        // An empty datagram carries nothing, but the ones behind it must not wait for a new arrival.
        if (count == 0) continue;
        const auto from = TransportAddress::fromSocketAddress(reinterpret_cast<const sockaddr*>(&sender));
        if (!from || from->isIPv4() != (family_ == Family::ipv4)) {
            ++dropped_;
            continue;
        }
        onDatagram_(Bytes(buffer_.begin(), buffer_.begin() + count), *from);
    }
    // More may be waiting; the rest comes in a later block so timers and other work get their turn.
    queue_.async(whileAlive(weak_from_this(), &UdpSocket::readAll));
}

}  // namespace amberglade::connectivity

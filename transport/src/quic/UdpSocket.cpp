#include "UdpSocket.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

namespace amberglade::transport::quic::detail {
namespace {

// Room for a few round trips of a fast stream, so bursts between two reads are not dropped.
constexpr int socketBufferBytes = 4 * 1024 * 1024;
// Datagrams read in one go before the queue serves other work.
constexpr int datagramsPerWakeup = 64;

}  // namespace

std::shared_ptr<UdpSocket> UdpSocket::make(SerialQueue& queue) {
    return std::shared_ptr<UdpSocket>(new UdpSocket(queue));
}

UdpSocket::UdpSocket(SerialQueue& queue) : socket_(queue.executor()) {}

boost::system::error_code UdpSocket::bindWildcard(std::uint16_t port) {
    boost::system::error_code error;
    socket_.open(udp::v6(), error);
    if (!error) {
        socket_.set_option(boost::asio::ip::v6_only(false), error);
        if (!error) return finishOpen(udp::endpoint(udp::v6(), port));
        socket_.close();
    }
    error.clear();
    socket_.open(udp::v4(), error);
    if (error) return error;
    return finishOpen(udp::endpoint(udp::v4(), port));
}

boost::system::error_code UdpSocket::bindFor(const udp::endpoint& remote) {
    boost::system::error_code error;
    socket_.open(remote.protocol(), error);
    if (error) return error;
    return finishOpen(udp::endpoint(remote.protocol(), 0));
}

boost::system::error_code UdpSocket::finishOpen(const udp::endpoint& bindTo) {
    boost::system::error_code error;
    socket_.bind(bindTo, error);
    if (!error) socket_.non_blocking(true, error);
    if (!error) local_ = socket_.local_endpoint(error);
    if (error) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        return error;
    }
    // The system may cap these; smaller buffers only cost throughput.
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(socketBufferBytes), ignored);
    socket_.set_option(boost::asio::socket_base::send_buffer_size(socketBufferBytes), ignored);
    return {};
}

void UdpSocket::startReceiving(DatagramHandler onDatagram, ErrorHandler onError, ReadEndHandler onReadEnd) {
    onDatagram_ = std::move(onDatagram);
    onError_ = std::move(onError);
    onReadEnd_ = std::move(onReadEnd);
    receiveNext();
}

void UdpSocket::receiveNext() {
    if (!socket_.is_open()) return;
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                               [self = shared_from_this()](const boost::system::error_code& error, std::size_t length) {
                                   if (error) {
                                       if (error == boost::asio::error::operation_aborted || !self->socket_.is_open()) return;
                                       if (error == boost::asio::error::connection_refused) {
                                           self->receiveNext();
                                           return;
                                       }
                                       if (self->onError_) self->onError_(error);
                                       return;
                                   }
                                   self->deliver(length);
                                   for (int i = 1; i < datagramsPerWakeup && self->socket_.is_open(); ++i) {
                                       boost::system::error_code again;
                                       const auto more = self->socket_.receive_from(boost::asio::buffer(self->buffer_),
                                                                                     self->sender_, 0, again);
                                       if (again) break;
                                       self->deliver(more);
                                   }
                                   if (self->onReadEnd_) self->onReadEnd_();
                                   self->receiveNext();
                               });
}

void UdpSocket::deliver(std::size_t length) {
    if (onDatagram_) onDatagram_(sender_, ByteView(buffer_.data(), length));
}

void UdpSocket::send(const udp::endpoint& to, ByteView datagram) {
    if (!socket_.is_open()) return;
    boost::system::error_code ignored;
    socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), to, 0, ignored);
}

void UdpSocket::close() {
    // The handlers stay: one of them may be the caller. They hold their targets weakly.
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace amberglade::transport::quic::detail

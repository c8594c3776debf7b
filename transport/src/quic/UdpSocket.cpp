#include "UdpSocket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>

namespace amberglade::transport::quic::detail {
namespace {

// Room for a few round trips of a fast stream, so bursts between two reads are not dropped.
constexpr int socketBufferBytes = 4 * 1024 * 1024;
// Datagrams read in one go before the queue serves other work.
constexpr std::size_t datagramsPerWakeup = 256;
// The kernel takes at most 64 segments in one super-datagram (more on newer kernels), and the
// whole must fit one UDP payload of either family.
constexpr std::size_t maxSegments = 64;
constexpr std::size_t maxSegmentedBytes = 65000;

int segmentSizeOf(const msghdr& header) {
    for (auto* control = CMSG_FIRSTHDR(&header); control;
         control = CMSG_NXTHDR(const_cast<msghdr*>(&header), control)) {
        if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(control), sizeof size);
            return size;
        }
    }
    return 0;
}

}  // namespace

std::shared_ptr<UdpSocket> UdpSocket::make(SerialQueue& queue) {
    return std::shared_ptr<UdpSocket>(new UdpSocket(queue));
}

UdpSocket::UdpSocket(SerialQueue& queue) : socket_(queue.executor()) {}

UdpSocket::~UdpSocket() = default;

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
    enableOffload();
    return {};
}

void UdpSocket::enableOffload() {
    const int fd = socket_.native_handle();
    // A kernel that knows the option answers for it; segments are asked for per message, so
    // single datagrams never go through segmentation.
    int segment = 0;
    socklen_t length = sizeof segment;
    segmentation_ = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &length) == 0;
    const int on = 1;
    coalescing_ = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

void UdpSocket::disableOffload() {
    segmentation_ = false;
    if (coalescing_) {
        const int off = 0;
        setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &off, sizeof off);
        coalescing_ = false;
    }
}

void UdpSocket::startReceiving(DatagramHandler onDatagram, ErrorHandler onError, ReadEndHandler onReadEnd) {
    onDatagram_ = std::move(onDatagram);
    onError_ = std::move(onError);
    onReadEnd_ = std::move(onReadEnd);
    // Left uninitialised: only the pages datagrams land on are ever touched.
    if (!arena_) arena_.reset(new std::uint8_t[receiveSlots * receiveSlotBytes]);
    waitForDatagrams();
}

void UdpSocket::waitForDatagrams() {
    if (!socket_.is_open()) return;
    socket_.async_wait(udp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& error) {
        if (error) {
            if (error == boost::asio::error::operation_aborted || !self->socket_.is_open()) return;
            if (self->onError_) self->onError_(error);
            return;
        }
        self->readAvailable();
    });
}

// Reads until the socket is empty or one wakeup's share is taken; waiting again on a socket that
// still holds datagrams completes at once, after the queue's other work.
void UdpSocket::readAvailable() {
    std::size_t delivered = 0;
    while (socket_.is_open() && delivered < datagramsPerWakeup) {
        for (std::size_t i = 0; i < receiveSlots; ++i) {
            receiveVectors_[i] = {arena_.get() + i * receiveSlotBytes, receiveSlotBytes};
            auto& header = received_[i].msg_hdr;
            header = {};
            header.msg_name = &senders_[i];
            header.msg_namelen = sizeof senders_[i];
            header.msg_iov = &receiveVectors_[i];
            header.msg_iovlen = 1;
            header.msg_control = receiveControls_[i].data();
            header.msg_controllen = receiveControls_[i].size();
        }
        const int count = recvmmsg(socket_.native_handle(), received_.data(), receiveSlots, MSG_DONTWAIT, nullptr);
        if (count < 0) {
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            const boost::system::error_code error(errno, boost::system::system_category());
            if (onError_) onError_(error);
            return;
        }
        for (int i = 0; i < count && socket_.is_open(); ++i) {
            deliverSlot(static_cast<std::size_t>(i));
            delivered += 1;
        }
        if (static_cast<std::size_t>(count) < receiveSlots) break;
    }
    if (!socket_.is_open()) return;
    if (onReadEnd_) onReadEnd_();
    waitForDatagrams();
}

void UdpSocket::deliverSlot(std::size_t slot) {
    const auto& header = received_[slot].msg_hdr;
    udp::endpoint from;
    std::memcpy(from.data(), &senders_[slot], std::min<std::size_t>(header.msg_namelen, from.capacity()));
    from.resize(std::min<std::size_t>(header.msg_namelen, from.capacity()));
    const std::uint8_t* data = arena_.get() + slot * receiveSlotBytes;
    const std::size_t length = received_[slot].msg_len;
    if ((header.msg_flags & MSG_TRUNC) != 0) return;
    if (length == 0) {
        if (onDatagram_) onDatagram_(from, ByteView());
        return;
    }
    const int segment = segmentSizeOf(header);
    const std::size_t step = segment > 0 ? static_cast<std::size_t>(segment) : length;
    // A coalesced message is a run of equal datagrams, the last possibly shorter.
    for (std::size_t offset = 0; offset < length; offset += step) {
        if (!onDatagram_ || !socket_.is_open()) return;
        onDatagram_(from, ByteView(data + offset, std::min(step, length - offset)));
    }
}

void UdpSocket::send(const udp::endpoint& to, ByteView datagram) {
    const std::size_t length = datagram.size();
    send(to, datagram, std::span<const std::size_t>(&length, 1));
}

void UdpSocket::send(const udp::endpoint& to, ByteView datagrams, std::span<const std::size_t> lengths) {
    if (!socket_.is_open() || lengths.empty()) return;
    lengths = lengths.first(std::min(lengths.size(), maxBatch));
    auto* name = const_cast<void*>(static_cast<const void*>(to.data()));
    std::size_t messages = 0;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < lengths.size();) {
        // A segmented run: equal datagrams, ended by a shorter one or by the kernel's limits.
        const std::size_t segment = lengths[i];
        std::size_t count = 1;
        std::size_t bytes = segment;
        if (segmentation_ && segment > 0) {
            while (i + count < lengths.size() && count < maxSegments && lengths[i + count] > 0 &&
                   lengths[i + count] <= segment && bytes + lengths[i + count] <= maxSegmentedBytes) {
                bytes += lengths[i + count];
                ++count;
                if (lengths[i + count - 1] < segment) break;
            }
        }
        auto& header = outgoing_[messages].msg_hdr;
        header = {};
        header.msg_name = name;
        header.msg_namelen = static_cast<socklen_t>(to.size());
        sendVectors_[messages] = {const_cast<std::uint8_t*>(datagrams.data()) + offset, bytes};
        header.msg_iov = &sendVectors_[messages];
        header.msg_iovlen = 1;
        if (count > 1) {
            auto& control = sendControls_[messages];
            control.fill(0);
            header.msg_control = control.data();
            header.msg_controllen = control.size();
            cmsghdr* c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size = static_cast<std::uint16_t>(segment);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
        }
        datagramsInMessage_[messages] = count;
        ++messages;
        offset += bytes;
        i += count;
    }
    bool refused = false;
    const std::size_t sent = sendPrepared(messages, refused);
    if (!refused) return;
    // The kernel would not segment here (a device without checksum offload, say): from now on
    // this socket sends one datagram per message, starting with the ones it refused.
    segmentation_ = false;
    std::size_t skipDatagrams = 0;
    std::size_t skipBytes = 0;
    for (std::size_t m = 0; m < sent; ++m) {
        skipDatagrams += datagramsInMessage_[m];
        skipBytes += sendVectors_[m].iov_len;
    }
    send(to, datagrams.subspan(skipBytes), lengths.subspan(skipDatagrams));
}

std::size_t UdpSocket::sendPrepared(std::size_t count, bool& segmentationRefused) {
    std::size_t done = 0;
    while (done < count) {
        const int sent = sendmmsg(socket_.native_handle(), outgoing_.data() + done, static_cast<unsigned>(count - done),
                                  MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return done;
        if (datagramsInMessage_[done] > 1 && (errno == EIO || errno == EINVAL)) {
            segmentationRefused = true;
            return done;
        }
        // Only this message is at fault (too large for the path, say): it is lost, the rest go.
        ++done;
    }
    return done;
}

void UdpSocket::close() {
    // The handlers stay: one of them may be the caller. They hold their targets weakly.
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace amberglade::transport::quic::detail

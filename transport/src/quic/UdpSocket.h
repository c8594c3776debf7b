#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include <sys/socket.h>

namespace amberglade::transport::quic::detail {

using boost::asio::ip::udp;

// A non-blocking UDP socket whose receive loop runs on a serial queue. The loop keeps the socket
// alive until `close`.
//
// Datagrams move in batches: sends go out through `sendmmsg`, runs of equal-sized datagrams to one
// destination as UDP GSO super-datagrams where the kernel segments them; receives come in through
// `recvmmsg`, with UDP GRO where the kernel coalesces them. Each datagram still reaches the handler
// on its own, whole and in arrival order. When the kernel refuses a segmented send the socket stops
// segmenting and sends those datagrams one by one. Memory stays fixed: one receive arena of
// `receiveSlots` slots, each large enough for the largest UDP payload.
class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
public:
    using DatagramHandler = std::function<void(const udp::endpoint& from, ByteView datagram)>;
    using ErrorHandler = std::function<void(const boost::system::error_code& error)>;
    using ReadEndHandler = std::function<void()>;

    // The most datagrams one batched `send` takes; callers split longer runs.
    static constexpr std::size_t maxBatch = 64;

    static std::shared_ptr<UdpSocket> make(SerialQueue& queue);
    ~UdpSocket();

    // Listening: the wildcard address on `port` (0: any), dual-stack where the system has IPv6.
    // No address reuse, so a port in use is refused.
    boost::system::error_code bindWildcard(std::uint16_t port);
    // Dialing: any port of the remote address's family.
    boost::system::error_code bindFor(const udp::endpoint& remote);

    // On the queue. `onReadEnd` runs after each run of datagrams read in one go.
    void startReceiving(DatagramHandler onDatagram, ErrorHandler onError, ReadEndHandler onReadEnd = {});
    // On the queue. A datagram the system cannot take at once is dropped, like one lost on the way.
    void send(const udp::endpoint& to, ByteView datagram);
    // On the queue. Datagrams to one destination laid end to end in `datagrams`, `lengths` giving
    // their sizes in order (at most `maxBatch` of them). Dropped like single ones when the system
    // cannot take them.
    void send(const udp::endpoint& to, ByteView datagrams, std::span<const std::size_t> lengths);
    // On the queue, after binding. From now on one datagram per message each way, whatever the
    // kernel offers. For the tests of the plain path.
    void disableOffload();
    bool segmentsSends() const { return segmentation_; }
    bool coalescesReceives() const { return coalescing_; }

    // For socket options this class does not set itself.
    int nativeHandle() { return socket_.native_handle(); }

    void close();
    bool isOpen() const { return socket_.is_open(); }
    udp::endpoint localEndpoint() const { return local_; }

private:
    explicit UdpSocket(SerialQueue& queue);

    static constexpr std::size_t receiveSlots = 32;
    static constexpr std::size_t receiveSlotBytes = 65536;

    boost::system::error_code finishOpen(const udp::endpoint& bindTo);
    void enableOffload();
    void waitForDatagrams();
    void readAvailable();
    // Hands the datagrams of one received message to the handler, a coalesced one split up.
    void deliverSlot(std::size_t slot);
    // Sends the first `count` prepared messages; returns how many left. Stops early, setting
    // `segmentationRefused`, when the kernel refused a segmented one.
    std::size_t sendPrepared(std::size_t count, bool& segmentationRefused);

    udp::socket socket_;
    udp::endpoint local_;
    bool segmentation_ = false;
    bool coalescing_ = false;
    DatagramHandler onDatagram_;
    ErrorHandler onError_;
    ReadEndHandler onReadEnd_;

    // Receiving.
    std::unique_ptr<std::uint8_t[]> arena_;
    std::array<mmsghdr, receiveSlots> received_{};
    std::array<iovec, receiveSlots> receiveVectors_{};
    std::array<sockaddr_storage, receiveSlots> senders_{};
    std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>, receiveSlots> receiveControls_{};

    // Sending: one message per datagram, or per segmented run.
    std::array<mmsghdr, maxBatch> outgoing_{};
    std::array<iovec, maxBatch> sendVectors_{};
    std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))>, maxBatch> sendControls_{};
    std::array<std::size_t, maxBatch> datagramsInMessage_{};
};

}  // namespace amberglade::transport::quic::detail

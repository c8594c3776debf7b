#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/transport/quic/Options.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

namespace amberglade::testing {

// A client's first Initial packet, taken from a real dialer, so that replaying it opens a
// handshake on a listener that the sender never finishes.
struct CapturedInitial {
    Bytes datagram;
    // The dialer's source connection id: the listener's answers carry it as their destination.
    Bytes sourceId;
};

// Dials a UDP socket of its own on 127.0.0.1 `count` times, each time with fresh connection ids,
// and keeps each dialer's first datagram; the dialers are cancelled.
std::vector<CapturedInitial> captureInitials(std::size_t count, const transport::quic::TlsCredentials& credentials,
                                             SerialQueue& queue);

// How a listener answered one Initial.
enum class Answer { none, handshake, retry };

// A raw UDP socket on 127.0.0.1 that sends datagrams to a loopback port and keeps what comes
// back, answering nothing. Not thread-safe.
class HalfOpenPeer {
public:
    HalfOpenPeer();

    std::uint16_t port() const;
    void send(std::uint16_t port, ByteView datagram);
    // The next datagram to arrive within `wait`, not kept; empty when none came.
    Bytes nextDatagram(std::chrono::milliseconds wait);
    // Keeps what is already queued and what arrives within `wait`.
    void collect(std::chrono::milliseconds wait);
    // Keeps what arrives until an answer to the Initial with `sourceId` is among it; false when
    // none came within `guard`.
    bool collectAnswerTo(ByteView sourceId, std::chrono::milliseconds guard = std::chrono::seconds(15));

    // What the listener sent for the Initial whose source id is `sourceId`, among what was collected.
    Answer answerTo(ByteView sourceId) const;
    std::size_t bytesReceived() const;
    std::size_t datagramsReceived() const { return received_.size(); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    std::vector<Bytes> received_;
};

}  // namespace amberglade::testing

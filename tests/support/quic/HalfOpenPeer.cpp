#include "HalfOpenPeer.h"

#include "amberglade/transport/quic/Connection.h"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <thread>

namespace amberglade::testing {

using namespace amberglade::transport;

namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

constexpr std::uint8_t longHeaderBit = 0x80;
constexpr std::uint8_t retryType = 3;

// The destination and source connection ids of a long-header packet; empty when it has none.
std::pair<ByteView, ByteView> idsOf(ByteView packet) {
    if (packet.size() < 7 || (packet[0] & longHeaderBit) == 0) return {};
    const std::size_t destinationLength = packet[5];
    if (packet.size() < 7 + destinationLength) return {};
    const std::size_t sourceLength = packet[6 + destinationLength];
    if (packet.size() < 7 + destinationLength + sourceLength) return {};
    return {packet.subspan(6, destinationLength), packet.subspan(7 + destinationLength, sourceLength)};
}

bool sameBytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

std::vector<CapturedInitial> captureInitials(std::size_t count, const quic::TlsCredentials& credentials,
                                             SerialQueue& queue) {
    std::vector<CapturedInitial> captured;
    for (std::size_t i = 0; i < count; ++i) {
        HalfOpenPeer trap;
        quic::Connection::DialOptions options;
        options.credentials = credentials;
        auto dialer = quic::Connection::dial(quic::Endpoint{ip::make_address("127.0.0.1"), trap.port()},
                                             std::move(options), queue);
        dialer->start([](quic::Connection::Event) {});
        Bytes datagram = trap.nextDatagram(60s);
        dialer->cancel();
        if (datagram.empty()) throw std::runtime_error("the dialer sent no Initial");
        const auto source = idsOf(datagram).second;
        captured.push_back(CapturedInitial{datagram, Bytes(source.begin(), source.end())});
    }
    return captured;
}

HalfOpenPeer::HalfOpenPeer() : socket_(io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)) {
    socket_.non_blocking(true);
}

std::uint16_t HalfOpenPeer::port() const { return socket_.local_endpoint().port(); }

void HalfOpenPeer::send(std::uint16_t port, ByteView datagram) {
    boost::system::error_code ignored;
    socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()),
                    ip::udp::endpoint(ip::make_address("127.0.0.1"), port), 0, ignored);
}

Bytes HalfOpenPeer::nextDatagram(std::chrono::milliseconds wait) {
    std::array<std::uint8_t, 65536> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        boost::system::error_code error;
        ip::udp::endpoint sender;
        const std::size_t length = socket_.receive_from(boost::asio::buffer(buffer), sender, 0, error);
        if (!error) return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(1ms);
    }
}

void HalfOpenPeer::collect(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        const auto left =
            std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
        Bytes datagram = nextDatagram(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        if (datagram.empty()) break;
        received_.push_back(std::move(datagram));
    }
}

bool HalfOpenPeer::collectAnswerTo(ByteView sourceId, std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (answerTo(sourceId) == Answer::none) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        Bytes datagram = nextDatagram(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        if (!datagram.empty()) received_.push_back(std::move(datagram));
    }
    return true;
}

Answer HalfOpenPeer::answerTo(ByteView sourceId) const {
    Answer answer = Answer::none;
    for (const auto& datagram : received_) {
        if (!sameBytes(idsOf(datagram).first, sourceId)) continue;
        if (((datagram[0] >> 4) & 0x3) == retryType) return Answer::retry;
        answer = Answer::handshake;
    }
    return answer;
}

std::size_t HalfOpenPeer::bytesReceived() const {
    std::size_t total = 0;
    for (const auto& datagram : received_) total += datagram.size();
    return total;
}

}  // namespace amberglade::testing

/*
 * Builds Wake-on-LAN packets and sends them as UDP datagrams. Waking a target builds one packet
 * and sends a copy to every pairing of destination and port, ignoring the outcomes. Each send does
 * its socket work in a task on the caller's queue, with a socket of its own.
 */
#include "amberglade/transport/WakeOnLan.h"

#include <boost/asio/ip/udp.hpp>

#include <memory>

namespace amberglade::transport::WakeOnLan {
namespace {

using boost::asio::ip::udp;

constexpr std::size_t hardwareAddressSize = 6;
constexpr int addressRepeats = 16;

}  // namespace

std::optional<Bytes> magicPacket(ByteView hardwareAddress) {
    if (hardwareAddress.size() != hardwareAddressSize) return std::nullopt;
    Bytes packet(6, 0xFF);
    // 6 + 6 * 16 = 102 bytes, the full packet, so the appends below never reallocate.
    packet.reserve(6 + hardwareAddressSize * addressRepeats);
    for (int i = 0; i < addressRepeats; ++i)
        packet.insert(packet.end(), hardwareAddress.begin(), hardwareAddress.end());
    return packet;
}

void wake(const WakeTarget& target, std::span<const std::uint16_t> toPorts, SerialQueue& queue) {
    const auto packet = magicPacket(target.hardwareAddress);
    // A hardware address that is not six bytes long sends nothing, and the caller is not told.
    if (!packet) return;
    std::vector<std::string> destinations{target.address};
    if (target.broadcast) destinations.push_back(*target.broadcast);
    for (const auto& destination : destinations) {
        for (const std::uint16_t port : toPorts) send(*packet, destination, port, queue, [](auto) {});
    }
}

void send(Bytes packet, std::string host, std::uint16_t port, SerialQueue& queue,
          std::function<void(std::optional<std::error_code>)> completion) {
    if (port == 0) return;
    // The task holds the queue by reference, so the queue must outlive it.
    queue.async([packet = std::move(packet), host = std::move(host), port, &queue,
                 completion = std::move(completion)]() mutable {
        boost::system::error_code error;
        // Parses numeric addresses only; a host name is not resolved and ends as an error in
        // `completion`.
        const auto address = boost::asio::ip::make_address(host, error);
        auto socket = std::make_shared<udp::socket>(queue.executor());
        if (!error) socket->open(address.is_v4() ? udp::v4() : udp::v6(), error);
        // The second destination of a target is its subnet's broadcast address.
        if (!error) socket->set_option(udp::socket::broadcast(true), error);
        if (error) {
            completion(std::error_code(error));
            return;
        }
        // Asio does not copy the buffer, so the handler shares ownership of bytes and socket until
        // the send finishes.
        auto bytes = std::make_shared<Bytes>(std::move(packet));
        socket->async_send_to(boost::asio::buffer(*bytes), udp::endpoint(address, port),
                              [socket, bytes, completion = std::move(completion)](
                                  const boost::system::error_code& sendError, std::size_t) {
                                  socket->close();
                                  completion(sendError ? std::optional<std::error_code>(sendError) : std::nullopt);
                              });
    });
}

}  // namespace amberglade::transport::WakeOnLan

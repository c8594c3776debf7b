/*
 * Converts IP addresses and ports between text, socket structures and the program's own form,
 * which holds the IP as raw bytes in network order and the port in host order. Ports are therefore
 * swapped only on the way from and to socket structures. Input that is neither IPv4 nor IPv6 gives
 * an empty optional. The hash covers the same IP bytes and port.
 */
#include "amberglade/connectivity/TransportAddress.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace amberglade::connectivity {

std::optional<TransportAddress> TransportAddress::fromText(const std::string& ip, std::uint16_t port) {
    in_addr ipv4{};
    if (inet_pton(AF_INET, ip.c_str(), &ipv4) == 1) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ipv4);
        return TransportAddress{Bytes(bytes, bytes + sizeof ipv4), port};
    }
    in6_addr ipv6{};
    if (inet_pton(AF_INET6, ip.c_str(), &ipv6) == 1) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ipv6);
        return TransportAddress{Bytes(bytes, bytes + sizeof ipv6), port};
    }
    return std::nullopt;
}

std::optional<TransportAddress> TransportAddress::fromSocketAddress(const sockaddr* address) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET) {
        sockaddr_in ipv4{};
        // Copied into a properly typed local instead of read through a cast pointer. The caller's
        // buffer must hold the full structure for its family.
        std::memcpy(&ipv4, address, sizeof ipv4);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ipv4.sin_addr);
        return TransportAddress{Bytes(bytes, bytes + sizeof ipv4.sin_addr), ntohs(ipv4.sin_port)};
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, address, sizeof ipv6);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ipv6.sin6_addr);
        return TransportAddress{Bytes(bytes, bytes + sizeof ipv6.sin6_addr), ntohs(ipv6.sin6_port)};
    }
    return std::nullopt;
}

std::string TransportAddress::ipText() const {
    // A stored address of the wrong size must not make inet_ntop read past it.
    std::uint8_t bytes[16] = {};
    // Missing bytes read as zero and surplus ones are ignored.
    std::memcpy(bytes, ip.data(), std::min(ip.size(), sizeof bytes));
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(isIPv4() ? AF_INET : AF_INET6, bytes, text, sizeof text) == nullptr) return "?";
    return text;
}

std::string TransportAddress::description() const {
    // The brackets keep the port apart from the colons inside an IPv6 address.
    return isIPv4() ? fmt::format("{}:{}", ipText(), port) : fmt::format("[{}]:{}", ipText(), port);
}

socklen_t TransportAddress::toSocketAddress(sockaddr_storage& storage) const {
    // Clearing everything first leaves the fields not set below at zero, such as the IPv6 scope
    // ID. The returned size is that of the family's structure, not of the whole storage.
    storage = {};
    if (isIPv4()) {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        std::memcpy(&ipv4.sin_addr, ip.data(), sizeof ipv4.sin_addr);
        return sizeof(sockaddr_in);
    }
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(storage);
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port);
    // A shorter address leaves the remaining bytes at the zeros written above.
    std::memcpy(&ipv6.sin6_addr, ip.data(), std::min(ip.size(), sizeof ipv6.sin6_addr));
    return sizeof(sockaddr_in6);
}

}  // namespace amberglade::connectivity

std::size_t std::hash<amberglade::connectivity::TransportAddress>::operator()(
    const amberglade::connectivity::TransportAddress& address) const noexcept {
    // FNV-1a: cheap, and addresses differing in a single byte or only in the port still spread.
    std::size_t digest = 14695981039346656037ULL;
    const auto feed = [&digest](std::uint8_t byte) {
        digest ^= byte;
        digest *= 1099511628211ULL;
    };
    for (const auto byte : address.ip) feed(byte);
    // Splitting the port by shifts makes the hash independent of the host's byte order.
    feed(static_cast<std::uint8_t>(address.port >> 8));
    feed(static_cast<std::uint8_t>(address.port & 0xff));
    return digest;
}

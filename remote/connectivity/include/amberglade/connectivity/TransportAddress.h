#pragma once

#include "amberglade/core/Bytes.h"

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace amberglade::connectivity {

// One UDP endpoint: 4 address bytes (IPv4) or 16 (IPv6), in network order, and a port in host
// order. Every constructor yields 4 or 16 bytes; anything other than 4 counts as IPv6.
struct TransportAddress {
    Bytes ip;
    std::uint16_t port = 0;

    // An IPv4 dotted quad or IPv6 text (no host names, no zones); none otherwise.
    static std::optional<TransportAddress> fromText(const std::string& ip, std::uint16_t port);
    // AF_INET or AF_INET6 (flow information and scope dropped); none for any other family.
    static std::optional<TransportAddress> fromSocketAddress(const sockaddr* address);

    bool isIPv4() const { return ip.size() == 4; }
    // inet_ntop's text; "?" when it fails.
    std::string ipText() const;
    // "192.0.2.1:5000" or "[2001:db8::1]:5000", as log lines and status texts print addresses.
    std::string description() const;

    // The socket address to bind or send to; returns its length (16 or 28).
    socklen_t toSocketAddress(sockaddr_storage& storage) const;

    friend bool operator==(const TransportAddress&, const TransportAddress&) = default;
};

}  // namespace amberglade::connectivity

template <>
struct std::hash<amberglade::connectivity::TransportAddress> {
    std::size_t operator()(const amberglade::connectivity::TransportAddress& address) const noexcept;
};

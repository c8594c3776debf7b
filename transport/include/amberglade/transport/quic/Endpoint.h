#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace amberglade::transport::quic {

// A peer's UDP address as the socket reports it. A listener on a dual-stack socket sees IPv4 peers
// as IPv4-mapped IPv6 addresses (::ffff:a.b.c.d).
struct Endpoint {
    boost::asio::ip::address address;
    std::uint16_t port = 0;

    // True for 127.0.0.0/8, ::1 and their IPv4-mapped form ::ffff:127.x.y.z.
    bool isLoopback() const;
    std::string toString() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace amberglade::transport::quic

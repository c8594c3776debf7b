/*
 * Tells whether an endpoint is loopback and prints it, with brackets around IPv6 addresses to set
 * the port's colon apart from the address's own.
 */
#include "amberglade/transport/quic/Endpoint.h"

#include <fmt/format.h>

namespace amberglade::transport::quic {

bool Endpoint::isLoopback() const {
    if (address.is_v4()) return address.to_v4().is_loopback();
    const auto v6 = address.to_v6();
    // Unwrapped first, because the IPv6 test below matches only the IPv6 loopback address and not
    // a mapped IPv4 one.
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

std::string Endpoint::toString() const {
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
    return fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace amberglade::transport::quic

/*
 * Answers lookups in-process for two fixed test names and hands address literals to the system
 * lookup; for the fixed names `hints` plays no part, and the result is one IPv4 address.
 */
#include "LoopbackLookup.h"

#include "amberglade/away/Rendezvous.h"
#include "amberglade/connectivity/TransportAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace amberglade::testing {

std::vector<sockaddr_storage> loopbackLookup(const std::string& host, const std::string& service,
                                             const addrinfo& hints) {
    // Address literals never reach a name server.
    if (connectivity::TransportAddress::fromText(host, 0)) return away::systemNameLookup(host, service, hints);
    if (host != "rendezvous.test" && host != "other.test") return {};
    sockaddr_storage storage{};
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    // `service` must be a decimal port such as "8443"; std::stoi throws on a name like "https".
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(service)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return {storage};
}

}  // namespace amberglade::testing

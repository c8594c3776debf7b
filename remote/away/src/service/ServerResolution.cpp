// Turns a configured server name into one address, off the caller's queue.
#include "amberglade/away/Rendezvous.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace amberglade::away {
namespace {

using connectivity::TransportAddress;

// freeaddrinfo releases the whole chain, so only the head of the list may be owned this way.
struct AnswerListRelease {
    void operator()(addrinfo* answers) const { freeaddrinfo(answers); }
};

// IPv4 wins whatever the order: an IPv6 answer is only taken where the name has no usable IPv4 one.
std::optional<TransportAddress> preferredAnswer(const std::vector<sockaddr_storage>& answers) {
    std::vector<TransportAddress> kept;
    for (const auto& answer : answers) {
        if (auto address = TransportAddress::fromSocketAddress(reinterpret_cast<const sockaddr*>(&answer))) {
            kept.push_back(std::move(*address));
        }
    }
    const auto ipv4 = std::find_if(kept.begin(), kept.end(), [](const auto& address) { return address.isIPv4(); });
    if (ipv4 != kept.end()) return *ipv4;
    // Without an IPv4 answer the first one kept wins, which preserves the resolver's own order.
    if (!kept.empty()) return kept.front();
    return std::nullopt;
}

}  // namespace

// Blocks while the system resolves, so resolve() runs it through offload(). The addresses are
// copied out and outlive the resolver's list. A failed lookup gives an empty vector, just as a
// name without answers does.
std::vector<sockaddr_storage> systemNameLookup(const std::string& host, const std::string& service,
                                               const addrinfo& hints) {
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return {};
    const std::unique_ptr<addrinfo, AnswerListRelease> answers(list);
    std::vector<sockaddr_storage> addresses;
    for (const addrinfo* answer = answers.get(); answer != nullptr; answer = answer->ai_next) {
        // The length check keeps the copy below within sockaddr_storage.
        if (answer->ai_addr == nullptr || answer->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage address{};
        std::memcpy(&address, answer->ai_addr, answer->ai_addrlen);
        addresses.push_back(address);
    }
    return addresses;
}

addrinfo resolutionHints(int family) {
    addrinfo hints{};
    // AI_ADDRCONFIG would hide IPv4 answers on a machine that has no IPv4 address, which is just
    // where the dial asks for AF_INET to get through NAT64. The other families keep the flag.
    hints.ai_flags = family == AF_INET ? 0 : AI_ADDRCONFIG;
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from repeating each address for every type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = 0;
    return hints;
}

// Server and lookup move into the task, which therefore doesn't depend on the caller's copies.
// Failure, an exception from the lookup and a name with no usable address all come back as
// nullopt.
Awaitable<std::optional<TransportAddress>> resolve(Rendezvous::Server server, int family, NameLookup lookup,
                                                   Runtime& runtime) {
    auto blocking = [server = std::move(server), family,
                     lookup = std::move(lookup)]() noexcept -> std::optional<TransportAddress> {
        try {
            return preferredAnswer(lookup(server.host, std::to_string(server.port), resolutionHints(family)));
        } catch (...) {
            return std::nullopt;
        }
    };
    auto waiting = offload(runtime, std::move(blocking));
    co_return co_await std::move(waiting);
}

}  // namespace amberglade::away

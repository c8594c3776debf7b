#pragma once

#include "amberglade/away/Url.h"
#include "amberglade/connectivity/TransportAddress.h"
#include "amberglade/core/Async.h"
#include "amberglade/core/Bytes.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace amberglade::away {

// Where the rendezvous service lives, which public STUN server both ends ask for their public
// addresses, and whether candidates stay on loopback. A plain value: copy it freely between queues.
struct Rendezvous {
    struct Server {
        std::string host;  // a host name or a literal address, compared exactly
        std::uint16_t port = 0;

        friend bool operator==(const Server&, const Server&) = default;
    };

    static constexpr std::uint16_t stunPort = 3478;

    Url service;
    std::optional<Server> stunServer;  // none: no server-reflexive discovery
    bool loopbackOnly = false;

    // The deployment's settings, built on first use from any thread; none when the build names no
    // service. A base URL that does not parse is a build mistake and ends the process.
    static const std::optional<Rendezvous>& production();
    // The deployment's public STUN server on its own.
    static const Server& publicStun();

    // `service` with "v1/macs/" + macID appended (a "/" inserted where the base lacks one) and,
    // when given, `suffix` as one further path component. Both must be path-safe text (a macID is).
    Url url(const std::string& macID, const std::optional<std::string>& suffix = std::nullopt) const;
    // `url(macID)` with the scheme "ws" when the service's scheme is exactly "http", else "wss".
    Url mailboxURL(const std::string& macID) const;

    // What a host signs to answer the service's challenge: `registrationLabel`, the host id, a line
    // feed, then the nonce's bytes as received.
    static Bytes registrationMessage(const std::string& macID, ByteView nonce);

    friend bool operator==(const Rendezvous&, const Rendezvous&) = default;
};

// Fixed for the protocol: the service checks signatures over exactly these 23 bytes.
inline constexpr std::string_view registrationLabel = "Amberglade register v1\n";

// A host's identifier on the rendezvous service: its 32-byte key hash in base64url without padding
// (43 characters).
std::string macID(ByteView keyHash);

// getaddrinfo's part in `resolve`: the socket addresses it answers for `host`, `service` and `hints`,
// in its order; empty when it fails. Blocks. Tests put their own in its place, so that nothing asks
// the machine's resolver about names other than loopback ones.
using NameLookup = std::function<std::vector<sockaddr_storage>(const std::string& host, const std::string& service,
                                                               const addrinfo& hints)>;
std::vector<sockaddr_storage> systemNameLookup(const std::string& host, const std::string& service,
                                               const addrinfo& hints);

// The hints `resolve` asks with: datagram sockets of `family` (AF_UNSPEC, AF_INET or AF_INET6), and
// AI_ADDRCONFIG unless the family is AF_INET, so that an IPv4-only question still gets the IPv4 answer
// on an IPv6-only network (where NAT64 carries it).
addrinfo resolutionHints(int family);

// One address for `server`: the first IPv4 answer, else the first IPv6 one, else none (a failed lookup
// included). The lookup runs on one of `runtime`'s blocking-call threads, never on the caller's queue;
// the caller resumes on its own executor. A failed resolution is never thrown.
Awaitable<std::optional<connectivity::TransportAddress>> resolve(Rendezvous::Server server, int family,
                                                                 NameLookup lookup, Runtime& runtime);

}  // namespace amberglade::away

#pragma once

#include "amberglade/away/Rendezvous.h"
#include "amberglade/connectivity/TurnAllocation.h"
#include "amberglade/core/Async.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace amberglade::away {

// A TURN server that the rendezvous service named, with the credentials it gave for it. Only plain
// "turn:" URLs over UDP are usable: the path agent speaks TURN over UDP alone. A plain value: copy it
// freely between queues. Parsing never throws; whatever the service sent that does not fit is refused.
struct RelayEntry {
    Rendezvous::Server server;  // host as written, without brackets; the UDP port
    std::string username;
    std::string password;  // secret: never logged

    static constexpr std::uint16_t defaultPort = 3478;

    // One relay URL: "turn:" host [":" port] ["?" query], the host possibly a bracketed IPv6 literal,
    // the port 3478 when absent. A "transport" query other than udp (any case) refuses the URL.
    // nullopt when the URL is not usable.
    static std::optional<RelayEntry> parse(std::string_view url, std::string username, std::string password);

    // The first usable entry of what the service's "iceServers" key held (nullptr when the key was
    // missing): a list of server objects, or one object alone. A server without string "username" and
    // "credential" is skipped, and so is one whose "urls" (a string or a list of strings) all fail.
    static std::optional<RelayEntry> first(const nlohmann::json* iceServers);

    // The server's one address (`resolve` with AF_UNSPEC: IPv4 preferred) with this entry's
    // credentials; nullopt when nothing resolves. Never throws. The entry is copied when called, so it
    // need not outlive the awaitable; the lookup runs on `runtime`'s blocking threads and the caller
    // resumes on its own executor.
    Awaitable<std::optional<connectivity::RelayServer>> resolved(NameLookup lookup, Runtime& runtime) const;
    // The same with getaddrinfo on the shared runtime.
    Awaitable<std::optional<connectivity::RelayServer>> resolved() const;

    friend bool operator==(const RelayEntry&, const RelayEntry&) = default;
};

}  // namespace amberglade::away

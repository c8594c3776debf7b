#pragma once

#include "amberglade/connectivity/TransportAddress.h"
#include "amberglade/connectivity/TurnAllocation.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace amberglade::testing {

// coturn of the test's own: listening and relaying on 127.0.0.1 only, on free ports, with one
// long-term user and loopback peers allowed. Ended when the object goes. Any thread.
class TurnServer {
public:
    static constexpr const char* username = "u";
    static constexpr const char* password = "p";
    static constexpr const char* realm = "r";
    static constexpr std::uint16_t relayPortCount = 16;

    // Whether turnserver is on PATH; tests skip without it.
    static bool isInstalled();
    // The command line of a server like this one: listening and relaying on `ip`, relayed ports in
    // [firstRelayPort, lastRelayPort], the one long-term user, its files and log in `folder`.
    static std::vector<std::string> commandLine(const std::string& ip, std::uint16_t listeningPort,
                                                std::uint16_t firstRelayPort, std::uint16_t lastRelayPort,
                                                const std::string& folder);
    // A server that answers STUN, or none with the reason (and the server's log) in `whyNot`.
    // `extraArguments` are passed on as they are, say {"--user-quota", "1"}.
    static std::unique_ptr<TurnServer> start(std::string& whyNot, const std::vector<std::string>& extraArguments = {});
    ~TurnServer();
    TurnServer(const TurnServer&) = delete;
    TurnServer& operator=(const TurnServer&) = delete;

    const connectivity::TransportAddress& address() const { return address_; }
    // The server with the user's credentials, as a path agent is given it.
    connectivity::RelayServer relayServer() const;
    // The relayed addresses' ports lie in [firstRelayPort, firstRelayPort + relayPortCount).
    std::uint16_t firstRelayPort() const { return firstRelayPort_; }

private:
    TurnServer(std::string folder, pid_t pid, connectivity::TransportAddress address, std::uint16_t firstRelayPort);

    std::string folder_;
    pid_t pid_;
    connectivity::TransportAddress address_;
    std::uint16_t firstRelayPort_;
};

}  // namespace amberglade::testing

#pragma once

#include "TemporaryFolder.h"
#include "amberglade/connectivity/TransportAddress.h"
#include "amberglade/connectivity/TurnAllocation.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace amberglade::testing {

// coturn in a network namespace of the test's own, listening and relaying on one address there, with
// the one long-term user of `TurnServer` (TurnServer.h). It answers STUN Binding
// requests as well, so it serves both as the agents' STUN server and as the controlled side's relay.
// Ended when the object goes, which must happen before the namespace goes. Any thread.
class NatTurnServer {
public:
    // A server in the namespace `namespaceName` on the IPv4 `address`, once it answers STUN; or none
    // with the reason (and the server's log) in `whyNot`.
    static std::unique_ptr<NatTurnServer> start(const std::string& namespaceName, const std::string& address,
                                                std::string& whyNot);
    ~NatTurnServer();
    NatTurnServer(const NatTurnServer&) = delete;
    NatTurnServer& operator=(const NatTurnServer&) = delete;

    const connectivity::TransportAddress& address() const { return address_; }
    connectivity::RelayServer relayServer() const;
    // What the server logged so far, for failure messages.
    std::string log() const;

private:
    explicit NatTurnServer(connectivity::TransportAddress address);

    TemporaryFolder folder_{"amberglade-nat-turn"};
    pid_t pid_ = -1;
    connectivity::TransportAddress address_;
};

}  // namespace amberglade::testing

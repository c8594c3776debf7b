#pragma once

#include "NatTopology.h"
#include "TemporaryFolder.h"
#include "amberglade/connectivity/TransportAddress.h"
#include "amberglade/connectivity/TurnAllocation.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace amberglade::testing {

// coturn in a topology's public network, on the server address there, with the one long-term user
// of `TurnServer` (tests/connectivity/TurnServer.h). It answers STUN Binding requests as well, so it
// serves both as the agents' STUN server and as the controlled side's relay. Ended when the object
// goes, which must happen before the topology goes. Any thread.
class NatTurnServer {
public:
    // A server that answers STUN, or none with the reason (and the server's log) in `whyNot`.
    static std::unique_ptr<NatTurnServer> start(const NatTopology& topology, std::string& whyNot);
    ~NatTurnServer();
    NatTurnServer(const NatTurnServer&) = delete;
    NatTurnServer& operator=(const NatTurnServer&) = delete;

    const connectivity::TransportAddress& address() const { return address_; }
    connectivity::RelayServer relayServer() const;

private:
    explicit NatTurnServer(connectivity::TransportAddress address);

    TemporaryFolder folder_{"amberglade-nat-turn"};
    pid_t pid_ = -1;
    connectivity::TransportAddress address_;
};

}  // namespace amberglade::testing

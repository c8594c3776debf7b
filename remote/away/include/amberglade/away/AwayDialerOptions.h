#pragma once

#include "amberglade/away/AwayMessages.h"
#include "amberglade/away/NetworkMonitor.h"
#include "amberglade/away/Rendezvous.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/identity/DeviceIdentity.h"

#include <string>

namespace amberglade::away {

// What the Viewer's side takes from the system, for tests to replace.
struct AwayDialerOptions {
    // PEM certificate authorities the service's certificate must chain to; empty: the system's.
    std::string certificateAuthorityFile;
    NameLookup lookup = systemNameLookup;
    MakeNetworkMonitor makeNetworkMonitor = away::makeNetworkMonitor;
    // Serves the agent, the proxy, the link and their clocks; the shared runtime when none.
    Runtime* runtime = nullptr;
    // Dates the offers.
    WallClock wallClock = identity::Date::now;
};

}  // namespace amberglade::away

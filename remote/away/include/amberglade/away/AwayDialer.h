#pragma once

#include "amberglade/away/AwayDialerOptions.h"
#include "amberglade/away/AwayMessages.h"
#include "amberglade/away/DialError.h"
#include "amberglade/away/NetworkMonitor.h"
#include "amberglade/away/Rendezvous.h"
#include "amberglade/core/Async.h"
#include "amberglade/core/Bytes.h"
#include "amberglade/identity/DeviceIdentity.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace amberglade::away {

class AwayLink;

// The Viewer's half of access from away: fetches and checks a paired host's key from the rendezvous
// service, offers its candidates sealed, opens the host's answer, finds a path and hands back the link
// whose loopback port the QUIC client dials. Coroutines that may run on any executor; they wait on
// nothing: the agent's, proxy's and link's queues are entered only by hops.
namespace AwayDialer {

using Report = std::function<void(const std::string& line)>;

// One deadline for a whole request: resolving, connecting, TLS and the exchange.
inline constexpr Duration requestDeadline = std::chrono::seconds(15);
// A longer response body is treated as an unreachable service.
inline constexpr std::size_t mostBodyBytes = 65536;
// How long `currentInterfaces` waits for the first network reading.
inline constexpr Duration interfacesWait = std::chrono::seconds(1);

// Dials the host whose key hash (32 bytes) the Viewer stored when it paired. Throws DialError, or the
// error of gathering, of the proxy or of sealing. `report` is told the outcome of the checks once,
// from the dialing coroutine.
Awaitable<std::shared_ptr<AwayLink>> dial(Bytes macKeyHash, identity::DeviceIdentity identity, Rendezvous rendezvous,
                                          Duration checkTimeout, bool followsNetwork, Report report,
                                          AwayDialerOptions options = {});

// The host's 65-byte public key: from the process-wide cache, else from the service, taken only when
// its SHA-256 is `macKeyHash`. Throws DialError.
Awaitable<Bytes> fetchKey(std::string macID, Bytes macKeyHash, Rendezvous rendezvous, AwayDialerOptions options = {});

// Seals the offer to the host, posts it and opens the host's answer to it. Throws DialError, or the
// sealing error.
Awaitable<AwayAnswer> post(AwayOffer offer, std::string macID, Bytes macKey, identity::DeviceIdentity identity,
                           Rendezvous rendezvous, AwayDialerOptions options = {});

// The interfaces of the first network reading, the preferred first; empty when the network is not
// satisfied or no reading came within `interfacesWait`. Never throws.
Awaitable<std::vector<std::string>> currentInterfaces(AwayDialerOptions options = {});

}  // namespace AwayDialer

}  // namespace amberglade::away

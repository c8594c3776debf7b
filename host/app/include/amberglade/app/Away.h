#pragma once

#include "amberglade/away/AwayState.h"
#include "amberglade/connectivity/PathKind.h"
#include "amberglade/core/Bytes.h"
#include "amberglade/identity/DeviceIdentity.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace amberglade::app {

// What the away host tells the application, from its own threads: `stateChanged` on its line's
// queue (the final `off` on the thread that stops it), the others from the tasks that answer
// offers and connect links, possibly at once. `isPaired` must be safe on any thread.
struct AwayEvents {
    std::function<bool(const Bytes& keyHash)> isPaired;
    std::function<void(away::AwayState state)> stateChanged;
    std::function<void(std::uint16_t loopbackPort, connectivity::PathKind path, const std::string& detail)> pathFound;
    std::function<void(std::uint16_t loopbackPort)> viewerRestarted;
    std::function<void(const std::string& line)> log;
};

// Access from away as the application runs it: the host's line to the rendezvous service and the
// links of Viewers from away. `start`, `stop` and `path` wait on the away host's queue and may be
// called from the GUI thread.
class Away {
public:
    virtual ~Away() = default;
    // Does nothing while running.
    virtual void start() = 0;
    // Ends the line and every link, then reports `off` on the calling thread.
    virtual void stop() = 0;
    // How the Viewer whose session comes from this loopback port reaches the host, once known.
    virtual std::optional<connectivity::PathKind> path(std::uint16_t loopbackPort) = 0;
};

class AwayMaker {
public:
    virtual ~AwayMaker() = default;
    // Starts nothing. Its proxies forward to the QUIC listener on `listenerPort`.
    virtual std::shared_ptr<Away> make(identity::DeviceIdentity identity, std::uint16_t listenerPort,
                                       AwayEvents events) = 0;
};

// The away host on the deployment's rendezvous service, trusting the system's certificate authorities;
// none when the build names no service.
std::shared_ptr<AwayMaker> makeAwayHostMaker();

}  // namespace amberglade::app

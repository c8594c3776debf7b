#pragma once

#include "NamespaceNetwork.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

// A host and a Viewer in networks of their own that reach each other only through the service's
// network between them, all of it network namespaces of the test's own:
//
//   mac    uplink  198.51.100.2 ── 198.51.100.1 toMac     service (198.18.0.1 on its loopback)
//   viewer uplinkA 203.0.113.2  ── 203.0.113.1  toViewerA service
//   viewer uplinkB 192.0.2.2    ── 192.0.2.1    toViewerB service
//
// The service forwards nothing, and the host has a route to the service's address only, so neither
// end can reach the other except through a relay there. The Viewer has a default route on each
// uplink, uplinkA preferred. Only documentation and benchmarking addresses, only inside these
// namespaces: nothing in the machine's own namespace is touched. The namespaces go, with everything
// in them, when the object goes. Made and used on one thread.
class AwayTopology {
public:
    enum class Place { mac, viewer, service };

    // Where the service's programs listen, reached from both ends.
    static constexpr const char* serviceAddress = "198.18.0.1";
    static constexpr const char* preferredUplink = "uplinkA";
    static constexpr const char* otherUplink = "uplinkB";

    // Why this machine cannot make the topology (not root, no ip, no namespaces), or none.
    static std::optional<std::string> unavailability();
    // The topology, or none with the failing command and its output in `whyNot`.
    static std::unique_ptr<AwayTopology> make(std::string& whyNot);
    ~AwayTopology();
    AwayTopology(const AwayTopology&) = delete;
    AwayTopology& operator=(const AwayTopology&) = delete;

    const std::string& namespaceName(Place place) const;
    // What runs a program inside `place`: put before its command line.
    std::vector<std::string> launcher(Place place) const;
    // Takes the Viewer's link `uplink` down, as when it leaves a network. False with the reason.
    bool takeDown(const std::string& uplink, std::string& whyNot);
    // The service's network starts forwarding between the ends and the host gets routes to the
    // Viewer's networks, as when a firewall between them opens: a direct path exists from now on.
    bool openDirectPath(std::string& whyNot);

private:
    AwayTopology();
    bool build(std::string& whyNot);
    bool runIn(Place place, const std::vector<std::string>& arguments, std::string& whyNot) const;

    NamespaceNetwork network_;
};

}  // namespace amberglade::testing

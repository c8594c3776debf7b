/*
 * Builds the three-namespace network by running ip and sh inside the namespaces that network_
 * holds. make creates the object and build then adds the places, their resolvers, the links and
 * the routes, stopping at the first step that fails. Later, takeDown and openDirectPath change the
 * running network with the same kind of commands.
 */
#include "AwayTopology.h"

#include <array>

namespace amberglade::testing {
namespace {

using Place = AwayTopology::Place;

// The enum's order must match the names given to network_ in the constructor, since the value is
// used as an index: mac 0, viewer 1, service 2.
constexpr std::size_t at(Place place) { return static_cast<std::size_t>(place); }

constexpr std::array links{
    NamespaceNetwork::Link{at(Place::mac), "uplink", "198.51.100.2/24", at(Place::service), "toMac", "198.51.100.1/24"},
    NamespaceNetwork::Link{at(Place::viewer), AwayTopology::preferredUplink, "203.0.113.2/24", at(Place::service),
                           "toViewerA", "203.0.113.1/24"},
    NamespaceNetwork::Link{at(Place::viewer), AwayTopology::otherUplink, "192.0.2.2/24", at(Place::service),
                           "toViewerB", "192.0.2.1/24"},
};

}  // namespace

std::optional<std::string> AwayTopology::unavailability() { return NamespaceNetwork::unavailability("away"); }

std::unique_ptr<AwayTopology> AwayTopology::make(std::string& whyNot) {
    std::unique_ptr<AwayTopology> topology(new AwayTopology);
    // Returning here destroys the half-built topology, and with it whatever namespaces were
    // already made.
    if (!topology->build(whyNot)) return nullptr;
    return topology;
}

AwayTopology::AwayTopology() : network_("away", {"mac", "viewer", "service"}) {}

AwayTopology::~AwayTopology() = default;

const std::string& AwayTopology::namespaceName(Place place) const { return network_.namespaceName(at(place)); }

std::vector<std::string> AwayTopology::launcher(Place place) const { return network_.launcher(at(place)); }

bool AwayTopology::build(std::string& whyNot) {
    if (!network_.addPlaces(whyNot)) return false;
    // NAT64 discovery asks for ipv4only.arpa: no answer must come at once, not after a resolver's
    // time-out.
    for (const Place place : {Place::mac, Place::viewer, Place::service}) {
        if (!network_.resolveOnLoopback(at(place), whyNot)) return false;
    }
    for (const NamespaceNetwork::Link& link : links) {
        if (!network_.join(link, whyNot)) return false;
    }
    // This address lies in none of the three link subnets, so both ends need a route to reach it.
    const std::string serviceHost = std::string(serviceAddress) + "/32";
    // A route's gateway must be reachable over a link that is already joined, so the routes come
    // last. The lower metric wins: uplinkA with 100 carries the Viewer's traffic until it goes
    // down, when the kernel drops its route and uplinkB with 200 takes over.
    return runIn(Place::service, {"ip", "addr", "add", serviceHost, "dev", "lo"}, whyNot) &&
           runIn(Place::service, {"sh", "-c", "echo 0 > /proc/sys/net/ipv4/ip_forward"}, whyNot) &&
           runIn(Place::mac, {"ip", "route", "add", serviceHost, "via", "198.51.100.1"}, whyNot) &&
           runIn(Place::viewer,
                 {"ip", "route", "add", "default", "via", "203.0.113.1", "dev", preferredUplink, "metric", "100"},
                 whyNot) &&
           runIn(Place::viewer,
                 {"ip", "route", "add", "default", "via", "192.0.2.1", "dev", otherUplink, "metric", "200"}, whyNot);
}

bool AwayTopology::takeDown(const std::string& uplink, std::string& whyNot) {
    return runIn(Place::viewer, {"ip", "link", "set", uplink, "down"}, whyNot);
}

bool AwayTopology::openDirectPath(std::string& whyNot) {
    // The host has no default route, so it needs a route to each of the Viewer's networks, while
    // the Viewer's default routes already cover the way back. ip route add refuses a route that
    // exists, so a second call fails.
    return runIn(Place::service, {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}, whyNot) &&
           runIn(Place::mac, {"ip", "route", "add", "203.0.113.0/24", "via", "198.51.100.1"}, whyNot) &&
           runIn(Place::mac, {"ip", "route", "add", "192.0.2.0/24", "via", "198.51.100.1"}, whyNot);
}

bool AwayTopology::runIn(Place place, const std::vector<std::string>& arguments, std::string& whyNot) const {
    return network_.runIn(at(place), arguments, whyNot);
}

}  // namespace amberglade::testing

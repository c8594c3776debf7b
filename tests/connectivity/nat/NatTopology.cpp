#include "NatTopology.h"

#include "Command.h"

#include <array>
#include <fstream>

namespace amberglade::testing {
namespace {

using Place = NatTopology::Place;

constexpr std::size_t at(Place place) { return static_cast<std::size_t>(place); }

// Masquerading on the public side, and nothing begun from there gets in. Dropped in the filter
// hooks, before conntrack confirms it, a stray inbound packet leaves no entry behind that could take
// the port an outbound mapping wants later: otherwise an early check from the other side spoils the
// hole its answer would have used.
constexpr const char* natRules = R"(table ip amberglade_nat {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "wan" masquerade
    }
    chain input {
        type filter hook input priority filter; policy accept;
        iifname "wan" ct state new drop
    }
    chain forward {
        type filter hook forward priority filter; policy accept;
        iifname "wan" ct state new drop
    }
}
)";

const std::string separationRules = std::string(R"(table ip amberglade_wall {
    chain forward {
        type filter hook forward priority filter; policy accept;
        ip saddr )") + NatTopology::natAPublicAddress +
                                    " ip daddr " + NatTopology::natBPublicAddress + R"( drop
        ip saddr )" + NatTopology::natBPublicAddress +
                                    " ip daddr " + NatTopology::natAPublicAddress + R"( drop
    }
}
)";

constexpr std::array links{
    NamespaceNetwork::Link{at(Place::lanA), "uplink", "192.0.2.2/26", at(Place::natA), "lan", "192.0.2.1/26"},
    NamespaceNetwork::Link{at(Place::natA), "wan", "198.51.100.2/24", at(Place::pub), "toA", "198.51.100.1/24"},
    NamespaceNetwork::Link{at(Place::natB), "wan", "203.0.113.2/24", at(Place::pub), "toB", "203.0.113.1/24"},
    NamespaceNetwork::Link{at(Place::lanB), "uplink", "192.0.2.66/26", at(Place::natB), "lan", "192.0.2.65/26"},
};

struct DefaultRoute {
    Place place;
    const char* gateway;
};

constexpr std::array defaultRoutes{
    DefaultRoute{Place::lanA, "192.0.2.1"},
    DefaultRoute{Place::natA, "198.51.100.1"},
    DefaultRoute{Place::natB, "203.0.113.1"},
    DefaultRoute{Place::lanB, "192.0.2.65"},
};

constexpr std::array routers{Place::natA, Place::pub, Place::natB};

}  // namespace

std::optional<std::string> NatTopology::unavailability() {
    if (auto missing = NamespaceNetwork::unavailability("nat", {"nft"})) return missing;
    // A scratch namespace with the NAT's rules in it tells whether the kernel has both.
    TemporaryFolder folder("amberglade-nat-probe");
    NamespaceNetwork probe("nat", {"probe"});
    std::string whyNot;
    if (!probe.addPlaces(whyNot)) return "network namespaces cannot be made here";
    std::ofstream(folder / "nat.nft") << natRules;
    if (!probe.runIn(0, {"nft", "-f", (folder / "nat.nft").string()}, whyNot)) {
        return "nftables NAT is not available here: " + whyNot;
    }
    return std::nullopt;
}

std::unique_ptr<NatTopology> NatTopology::make(std::string& whyNot) {
    std::unique_ptr<NatTopology> topology(new NatTopology);
    if (!topology->build(whyNot)) return nullptr;
    return topology;
}

NatTopology::NatTopology() : network_("nat", {"lanA", "natA", "pub", "natB", "lanB"}) {}

NatTopology::~NatTopology() = default;

const std::string& NatTopology::namespaceName(Place place) const { return network_.namespaceName(at(place)); }

bool NatTopology::build(std::string& whyNot) {
    if (!network_.addPlaces(whyNot)) return false;
    for (const NamespaceNetwork::Link& link : links) {
        if (!network_.join(link, whyNot)) return false;
    }
    for (const DefaultRoute& route : defaultRoutes) {
        if (!runIn(route.place, {"ip", "route", "add", "default", "via", route.gateway}, whyNot)) return false;
    }
    for (const Place router : routers) {
        if (!runIn(router, {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}, whyNot)) return false;
    }
    return loadRules(Place::natA, "nat", natRules, whyNot) && loadRules(Place::natB, "nat", natRules, whyNot);
}

bool NatTopology::separateNats(std::string& whyNot) { return loadRules(Place::pub, "wall", separationRules, whyNot); }

pid_t NatTopology::spawnInside(Place place, const std::vector<std::string>& arguments,
                               const std::string& logPath) const {
    return spawnInNamespace(namespaceName(place), arguments, logPath);
}

bool NatTopology::runInside(Place place, const std::function<void()>& work) const {
    return runInNamespace(namespaceName(place), work);
}

bool NatTopology::runIn(Place place, const std::vector<std::string>& arguments, std::string& whyNot) const {
    return network_.runIn(at(place), arguments, whyNot);
}

bool NatTopology::loadRules(Place place, const std::string& name, const std::string& rules, std::string& whyNot) const {
    const auto path = folder_ / (namespaceName(place) + "-" + name + ".nft");
    std::ofstream(path) << rules;
    return runIn(place, {"nft", "-f", path.string()}, whyNot);
}

}  // namespace amberglade::testing

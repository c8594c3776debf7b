#include "NatTopology.h"

#include "Command.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>

namespace amberglade::testing {
namespace {

using Place = NatTopology::Place;

constexpr std::array places{Place::lanA, Place::natA, Place::pub, Place::natB, Place::lanB};
constexpr std::array placeNames{"lanA", "natA", "pub", "natB", "lanB"};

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
        ip saddr )") + NatTopology::natAPublicAddress + " ip daddr " + NatTopology::natBPublicAddress + R"( drop
        ip saddr )" + NatTopology::natBPublicAddress + " ip daddr " + NatTopology::natAPublicAddress + R"( drop
    }
}
)";

// Interface and address, per place, for each end of the four links.
struct Link {
    Place first;
    const char* firstEnd;
    const char* firstAddress;
    Place second;
    const char* secondEnd;
    const char* secondAddress;
};

constexpr std::array links{
    Link{Place::lanA, "uplink", "192.0.2.2/26", Place::natA, "lan", "192.0.2.1/26"},
    Link{Place::natA, "wan", "198.51.100.2/24", Place::pub, "toA", "198.51.100.1/24"},
    Link{Place::natB, "wan", "203.0.113.2/24", Place::pub, "toB", "203.0.113.1/24"},
    Link{Place::lanB, "uplink", "192.0.2.66/26", Place::natB, "lan", "192.0.2.65/26"},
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

// Distinct for every topology of this process, and short enough for `ip`.
std::string namePrefix() {
    static std::atomic<int> made{0};
    return "agnat" + std::to_string(::getpid()) + "-" + std::to_string(made++) + "-";
}

}  // namespace

std::optional<std::string> NatTopology::unavailability() {
    if (::geteuid() != 0) return "network namespaces need root";
    for (const char* program : {"ip", "nft"}) {
        const auto found = runCommand({"sh", "-c", std::string("command -v ") + program});
        if (!found.succeeded) return std::string(program) + " is not installed";
    }
    // A scratch namespace with the NAT's rules in it tells whether the kernel has both.
    NatTopology probe;
    const std::string name = namePrefix() + "probe";
    if (!runCommand({"ip", "netns", "add", name}).succeeded) return "network namespaces cannot be made here";
    probe.made_.push_back(name);
    std::ofstream(probe.folder_ / "nat.nft") << natRules;
    const auto loaded = runCommand({"ip", "netns", "exec", name, "nft", "-f", (probe.folder_ / "nat.nft").string()});
    if (!loaded.succeeded) return "nftables NAT is not available here: " + loaded.output;
    return std::nullopt;
}

std::unique_ptr<NatTopology> NatTopology::make(std::string& whyNot) {
    std::unique_ptr<NatTopology> topology(new NatTopology);
    if (!topology->build(whyNot)) return nullptr;
    return topology;
}

NatTopology::NatTopology() {
    const std::string prefix = namePrefix();
    for (const char* place : placeNames) names_.push_back(prefix + place);
}

NatTopology::~NatTopology() {
    std::for_each(made_.rbegin(), made_.rend(), [](const std::string& name) {
        runCommand({"ip", "netns", "del", name});
    });
}

const std::string& NatTopology::namespaceName(Place place) const { return names_[static_cast<std::size_t>(place)]; }

bool NatTopology::build(std::string& whyNot) {
    for (const Place place : places) {
        if (!runCommand({"ip", "netns", "add", namespaceName(place)}, whyNot)) return false;
        made_.push_back(namespaceName(place));
        if (!runIn(place, {"ip", "link", "set", "lo", "up"}, whyNot)) return false;
    }
    for (const Link& link : links) {
        const bool joined = runIn(link.first, {"ip", "link", "add", link.firstEnd, "type", "veth", "peer", "name",
                                               link.secondEnd, "netns", namespaceName(link.second)},
                                  whyNot) &&
                            runIn(link.first, {"ip", "addr", "add", link.firstAddress, "dev", link.firstEnd}, whyNot) &&
                            runIn(link.second, {"ip", "addr", "add", link.secondAddress, "dev", link.secondEnd},
                                  whyNot) &&
                            runIn(link.first, {"ip", "link", "set", link.firstEnd, "up"}, whyNot) &&
                            runIn(link.second, {"ip", "link", "set", link.secondEnd, "up"}, whyNot);
        if (!joined) return false;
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
    std::vector<std::string> command{"ip", "netns", "exec", namespaceName(place)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runCommand(command, whyNot);
}

bool NatTopology::loadRules(Place place, const std::string& name, const std::string& rules,
                            std::string& whyNot) const {
    const auto path = folder_ / (namespaceName(place) + "-" + name + ".nft");
    std::ofstream(path) << rules;
    return runIn(place, {"nft", "-f", path.string()}, whyNot);
}

}  // namespace amberglade::testing

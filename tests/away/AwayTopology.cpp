#include "AwayTopology.h"

#include "Command.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>

namespace amberglade::testing {
namespace {

using Place = AwayTopology::Place;

constexpr std::array places{Place::mac, Place::viewer, Place::service};
constexpr std::array placeNames{"mac", "viewer", "service"};

// Interface and address of each end of the three links.
struct Link {
    Place first;
    const char* firstEnd;
    const char* firstAddress;
    const char* secondEnd;  // in the service
    const char* secondAddress;
};

constexpr std::array links{
    Link{Place::mac, "uplink", "198.51.100.2/24", "toMac", "198.51.100.1/24"},
    Link{Place::viewer, AwayTopology::preferredUplink, "203.0.113.2/24", "toViewerA", "203.0.113.1/24"},
    Link{Place::viewer, AwayTopology::otherUplink, "192.0.2.2/24", "toViewerB", "192.0.2.1/24"},
};

// Distinct for every topology of this process, and short enough for `ip`.
std::string namePrefix() {
    static std::atomic<int> made{0};
    return "agaway" + std::to_string(::getpid()) + "-" + std::to_string(made++) + "-";
}

}  // namespace

std::optional<std::string> AwayTopology::unavailability() {
    if (::geteuid() != 0) return "network namespaces need root";
    if (!runCommand({"sh", "-c", "command -v ip"}).succeeded) return "ip is not installed";
    const std::string name = namePrefix() + "probe";
    if (!runCommand({"ip", "netns", "add", name}).succeeded) return "network namespaces cannot be made here";
    runCommand({"ip", "netns", "del", name});
    return std::nullopt;
}

std::unique_ptr<AwayTopology> AwayTopology::make(std::string& whyNot) {
    std::unique_ptr<AwayTopology> topology(new AwayTopology);
    if (!topology->build(whyNot)) return nullptr;
    return topology;
}

AwayTopology::AwayTopology() {
    const std::string prefix = namePrefix();
    for (const char* place : placeNames) names_.push_back(prefix + place);
}

AwayTopology::~AwayTopology() {
    std::for_each(made_.rbegin(), made_.rend(), [](const std::string& name) {
        runCommand({"ip", "netns", "del", name});
        std::error_code error;
        std::filesystem::remove_all(std::filesystem::path("/etc/netns") / name, error);
    });
}

const std::string& AwayTopology::namespaceName(Place place) const {
    return names_[static_cast<std::size_t>(place)];
}

std::vector<std::string> AwayTopology::launcher(Place place) const {
    return {"ip", "netns", "exec", namespaceName(place)};
}

bool AwayTopology::build(std::string& whyNot) {
    for (const Place place : places) {
        if (!runCommand({"ip", "netns", "add", namespaceName(place)}, whyNot)) return false;
        made_.push_back(namespaceName(place));
        if (!runIn(place, {"ip", "link", "set", "lo", "up"}, whyNot)) return false;
        // `ip netns exec` puts this file in place of the machine's: name lookups made inside (NAT64
        // discovery asks for ipv4only.arpa) fail at once on loopback, rather than waiting for a
        // resolver these networks cannot reach.
        const auto settings = std::filesystem::path("/etc/netns") / namespaceName(place);
        std::error_code error;
        std::filesystem::create_directories(settings, error);
        std::ofstream(settings / "resolv.conf") << "nameserver 127.0.0.1\n";
        if (error || !std::filesystem::exists(settings / "resolv.conf")) {
            whyNot = "could not write " + (settings / "resolv.conf").string();
            return false;
        }
    }
    for (const Link& link : links) {
        const bool joined = runIn(link.first, {"ip", "link", "add", link.firstEnd, "type", "veth", "peer", "name",
                                               link.secondEnd, "netns", namespaceName(Place::service)},
                                  whyNot) &&
                            runIn(link.first, {"ip", "addr", "add", link.firstAddress, "dev", link.firstEnd}, whyNot) &&
                            runIn(Place::service, {"ip", "addr", "add", link.secondAddress, "dev", link.secondEnd},
                                  whyNot) &&
                            runIn(link.first, {"ip", "link", "set", link.firstEnd, "up"}, whyNot) &&
                            runIn(Place::service, {"ip", "link", "set", link.secondEnd, "up"}, whyNot);
        if (!joined) return false;
    }
    const std::string serviceHost = std::string(serviceAddress) + "/32";
    return runIn(Place::service, {"ip", "addr", "add", serviceHost, "dev", "lo"}, whyNot) &&
           runIn(Place::service, {"sh", "-c", "echo 0 > /proc/sys/net/ipv4/ip_forward"}, whyNot) &&
           runIn(Place::mac, {"ip", "route", "add", serviceHost, "via", "198.51.100.1"}, whyNot) &&
           runIn(Place::viewer, {"ip", "route", "add", "default", "via", "203.0.113.1", "dev", preferredUplink,
                                 "metric", "100"},
                 whyNot) &&
           runIn(Place::viewer,
                 {"ip", "route", "add", "default", "via", "192.0.2.1", "dev", otherUplink, "metric", "200"}, whyNot);
}

bool AwayTopology::takeDown(const std::string& uplink, std::string& whyNot) {
    return runIn(Place::viewer, {"ip", "link", "set", uplink, "down"}, whyNot);
}

bool AwayTopology::openDirectPath(std::string& whyNot) {
    return runIn(Place::service, {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}, whyNot) &&
           runIn(Place::mac, {"ip", "route", "add", "203.0.113.0/24", "via", "198.51.100.1"}, whyNot) &&
           runIn(Place::mac, {"ip", "route", "add", "192.0.2.0/24", "via", "198.51.100.1"}, whyNot);
}

bool AwayTopology::runIn(Place place, const std::vector<std::string>& arguments, std::string& whyNot) const {
    std::vector<std::string> command = launcher(place);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runCommand(command, whyNot);
}

}  // namespace amberglade::testing

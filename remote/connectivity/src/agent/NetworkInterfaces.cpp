// Which interfaces the agent may open sockets on, and which one the system would send through.
#include "amberglade/connectivity/PathAgent.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>

namespace amberglade::connectivity {
namespace {

const Bytes loopbackIPv4{127, 0, 0, 1};
const Bytes loopbackIPv6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Lets `unique_ptr` own the whole linked list; one `freeifaddrs` on the head releases every entry,
// so entries must not be used after the list goes.
struct InterfaceListRelease {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// fe80::/10 and 169.254.0.0/16 reach only the link itself: useless to a peer elsewhere.
bool isLinkLocal(const Bytes& address) {
    if (address.size() == 4) return address[0] == 169 && address[1] == 254;
    // The mask keeps the top two bits of the second byte, the last two of the ten prefix bits:
    // 0xBF gives 0x80 and matches, 0xC0 stays 0xC0 and does not.
    return address.size() == 16 && address[0] == 0xFE && (address[1] & 0xC0) == 0x80;
}

// Linux link entries carry no interface type; mobile broadband shows as a wwan device type, and
// its drivers name their interfaces wwan<n> or wwp<...>.
bool isCellularLink(const std::string& name) {
    // The name settles it without touching the file system. If the uevent file cannot be opened,
    // the loop below reads nothing and the link counts as not cellular.
    if (name.starts_with("ww")) return true;
    std::ifstream uevent("/sys/class/net/" + name + "/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line == "DEVTYPE=wwan") return true;
    }
    return false;
}

// Closes the probe socket on every way out.
class ProbeSocket {
public:
    // A failed `socket` leaves a negative descriptor here instead of throwing, so callers check
    // `fd()` before using it.
    explicit ProbeSocket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {}
    ~ProbeSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, by then perhaps reused for something
    // else.
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::vector<PathAgent::Interface> PathAgent::currentInterfaces(UdpSocket::Family family, bool loopbackOnly) {
    const bool wantsIPv4 = family == UdpSocket::Family::ipv4;
    // Answered without asking the system. Index 0 is the value for which `UdpSocket::open` skips
    // binding to a device.
    if (loopbackOnly) return {Interface{"lo0", 0, false, {wantsIPv4 ? loopbackIPv4 : loopbackIPv6}}};

    ifaddrs* raw = nullptr;
    // A failed query looks to the caller the same as having no usable interface.
    if (getifaddrs(&raw) != 0) return {};
    const std::unique_ptr<ifaddrs, InterfaceListRelease> list(raw);

    std::vector<Interface> interfaces;
    std::set<std::string> cellular;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        const std::string name = entry->ifa_name;
        // Packet entries describe the link and carry no IP address. They are only noted by name
        // here, and the flag is set after the loop, so the result does not depend on whether a
        // link's entry comes before or after its addresses.
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            if (isCellularLink(name)) cellular.insert(name);
            continue;
        }
        const unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
        const auto address = TransportAddress::fromSocketAddress(entry->ifa_addr);
        if (!address || address->isIPv4() != wantsIPv4 || isLinkLocal(address->ip)) continue;

        // The system lists one entry per address, so an interface with two addresses turns up
        // twice; entries are merged by name and repeated addresses dropped.
        const auto known = std::find_if(interfaces.begin(), interfaces.end(),
                                        [&name](const Interface& interface) { return interface.name == name; });
        if (known == interfaces.end()) {
            // `if_nametoindex` gives 0 when the interface has vanished since the list was taken.
            interfaces.push_back({name, if_nametoindex(name.c_str()), false, {address->ip}});
        } else if (std::find(known->addresses.begin(), known->addresses.end(), address->ip) == known->addresses.end()) {
            known->addresses.push_back(address->ip);
        }
    }
    for (auto& interface : interfaces) interface.isCellular = cellular.contains(interface.name);
    return interfaces;
}

// Finds the interface by way of the source address the system picks for this destination. None is
// returned when there is no route, or when that source belongs to an interface `currentInterfaces`
// leaves out, such as loopback.
std::optional<std::string> PathAgent::interfaceName(const TransportAddress& toward) {
    const ProbeSocket probe(toward.isIPv4() ? AF_INET : AF_INET6);
    if (probe.fd() < 0) return std::nullopt;
    // Connecting a datagram socket only asks the routing table; nothing is sent.
    sockaddr_storage destination{};
    const socklen_t destinationLength = toward.toSocketAddress(destination);
    if (::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&destination), destinationLength) != 0) {
        return std::nullopt;
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    // Only after the connect does the socket have a concrete local address; before it, this would
    // report the wildcard.
    if (getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return std::nullopt;
    const auto source = TransportAddress::fromSocketAddress(reinterpret_cast<const sockaddr*>(&local));
    if (!source) return std::nullopt;

    const auto family = toward.isIPv4() ? UdpSocket::Family::ipv4 : UdpSocket::Family::ipv6;
    for (const auto& interface : currentInterfaces(family, false)) {
        const auto& addresses = interface.addresses;
        if (std::find(addresses.begin(), addresses.end(), source->ip) != addresses.end()) return interface.name;
    }
    return std::nullopt;
}

}  // namespace amberglade::connectivity

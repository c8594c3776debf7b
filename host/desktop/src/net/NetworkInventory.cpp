#include "amberglade/desktop/NetworkInventory.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace amberglade::desktop {
namespace {

using IPv4 = std::array<std::uint8_t, 4>;

std::optional<IPv4> ipv4Of(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) return std::nullopt;
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    IPv4 bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return bytes;
}

std::optional<Bytes> linkAddressOf(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_PACKET) return std::nullopt;
    sockaddr_ll link{};
    std::memcpy(&link, address, sizeof link);
    const std::size_t length = std::min<std::size_t>(link.sll_halen, sizeof link.sll_addr);
    return Bytes(link.sll_addr, link.sll_addr + length);
}

// Linux names bridges freely (br0, virbr0, docker0); the kernel marks them with a "bridge" folder.
bool isBridgeInterface(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    struct stat info {};
    return stat(("/sys/class/net/" + name + "/bridge").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string dottedText(const IPv4& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, address.data(), text, sizeof text);
    return text;
}

bool isLinkLocal(const IPv4& address) { return address[0] == 169 && address[1] == 254; }

bool hasFlags(const InterfaceAddress& entry, unsigned int flags) { return (entry.flags & flags) == flags; }

}  // namespace

std::vector<InterfaceAddress> currentInterfaceAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);

    std::map<std::string, bool> bridges;
    std::vector<InterfaceAddress> entries;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        InterfaceAddress entry;
        entry.name = item->ifa_name != nullptr ? item->ifa_name : "";
        entry.flags = item->ifa_flags;
        auto [bridge, isNew] = bridges.try_emplace(entry.name, false);
        if (isNew) bridge->second = isBridgeInterface(entry.name);
        entry.isBridge = bridge->second;
        entry.ipv4 = ipv4Of(item->ifa_addr);
        // The same field holds a point-to-point peer when the interface cannot broadcast.
        if (entry.ipv4 && (item->ifa_flags & IFF_BROADCAST) != 0) entry.ipv4Broadcast = ipv4Of(item->ifa_broadaddr);
        entry.linkAddress = linkAddressOf(item->ifa_addr);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> localIPv4Addresses() { return localIPv4Addresses(currentInterfaceAddresses()); }

std::vector<std::string> localIPv4Addresses(const std::vector<InterfaceAddress>& interfaces) {
    std::vector<std::string> addresses;
    for (const InterfaceAddress& entry : interfaces) {
        if (!hasFlags(entry, IFF_UP) || hasFlags(entry, IFF_LOOPBACK) || !entry.ipv4) continue;
        if (isLinkLocal(*entry.ipv4)) continue;
        addresses.push_back(dottedText(*entry.ipv4));
    }
    return addresses;
}

std::vector<WakeTarget> wakeTargets() { return wakeTargets(currentInterfaceAddresses()); }

std::vector<WakeTarget> wakeTargets(const std::vector<InterfaceAddress>& interfaces) {
    struct Ipv4Record {
        std::string address;
        std::optional<std::string> broadcast;
    };
    // Ordered maps: the targets come out sorted by interface name, byte by byte.
    std::map<std::string, Ipv4Record> addresses;
    std::map<std::string, Bytes> hardwareAddresses;

    for (const InterfaceAddress& entry : interfaces) {
        if (!hasFlags(entry, IFF_UP | IFF_BROADCAST) || hasFlags(entry, IFF_LOOPBACK)) continue;
        if (entry.isBridge || entry.name.starts_with("bridge")) continue;
        if (entry.ipv4) {
            if (isLinkLocal(*entry.ipv4)) continue;
            Ipv4Record record{dottedText(*entry.ipv4), std::nullopt};
            if (entry.ipv4Broadcast) record.broadcast = dottedText(*entry.ipv4Broadcast);
            addresses[entry.name] = std::move(record);
        } else if (entry.linkAddress && entry.linkAddress->size() == 6) {
            hardwareAddresses[entry.name] = *entry.linkAddress;
        }
    }

    std::vector<WakeTarget> targets;
    for (const auto& [name, record] : addresses) {
        const auto hardware = hardwareAddresses.find(name);
        if (hardware == hardwareAddresses.end()) continue;
        targets.push_back(WakeTarget{hardware->second, record.address, record.broadcast});
    }
    return targets;
}

}  // namespace amberglade::desktop

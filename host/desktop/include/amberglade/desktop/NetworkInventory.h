#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/protocol/Message.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::desktop {

// One entry of the system's interface list (one address of one interface), reduced to what the
// inventory reads. Tests hand in lists of their own.
struct InterfaceAddress {
    std::string name;
    unsigned int flags = 0;  // IFF_UP, IFF_BROADCAST, IFF_LOOPBACK, ...
    bool isBridge = false;   // a software bridge, whose hardware address wakes nothing
    std::optional<std::array<std::uint8_t, 4>> ipv4;
    std::optional<std::array<std::uint8_t, 4>> ipv4Broadcast;
    std::optional<Bytes> linkAddress;  // the hardware address of a link-layer (AF_PACKET) entry
};

// The interface list from getifaddrs; empty when it cannot be read.
std::vector<InterfaceAddress> currentInterfaceAddresses();

// IPv4 addresses of up, non-loopback interfaces as dotted text, link-local ones left out, in the
// order of the list (an address on two interfaces appears twice).
std::vector<std::string> localIPv4Addresses();
std::vector<std::string> localIPv4Addresses(const std::vector<InterfaceAddress>& interfaces);

// The interfaces through which a Viewer can wake this machine: up, broadcast-capable, not loopback,
// not a bridge, with a routable IPv4 address and a 6-byte hardware address; ordered by interface name.
std::vector<WakeTarget> wakeTargets();
std::vector<WakeTarget> wakeTargets(const std::vector<InterfaceAddress>& interfaces);

}  // namespace amberglade::desktop

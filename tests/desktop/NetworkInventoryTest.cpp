/*
 * Feeds hand-made interface lists to the functions that pick local IPv4 addresses and wake
 * targets, so the results don't depend on the machine running the tests. An interface is spread
 * over separate address and link-layer entries that share a name, and a wake target has to join
 * the two. The last test reads the system's own list and checks just what holds on a machine with
 * a loopback interface.
 */
#include "amberglade/desktop/NetworkInventory.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace amberglade {

using namespace amberglade::desktop;

namespace {

constexpr unsigned int up = IFF_UP;
constexpr unsigned int ethernet = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

// Leaves the link address unset, as link() leaves the IPv4 fields unset. An interface with both
// therefore needs one call of each with the same name.
InterfaceAddress ipv4(const std::string& name, unsigned int flags, std::array<std::uint8_t, 4> address,
                      std::optional<std::array<std::uint8_t, 4>> broadcast = std::nullopt) {
    InterfaceAddress entry;
    entry.name = name;
    entry.flags = flags;
    entry.ipv4 = address;
    entry.ipv4Broadcast = broadcast;
    return entry;
}

InterfaceAddress link(const std::string& name, unsigned int flags, Bytes hardware) {
    InterfaceAddress entry;
    entry.name = name;
    entry.flags = flags;
    entry.linkAddress = std::move(hardware);
    return entry;
}

// The addresses differ in their last byte so that a result shows which interface it came from. In
// aMachine, mac2 goes to interfaces that must not become wake targets, so its appearance there
// would be an error.
const Bytes mac0{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Bytes mac1{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const Bytes mac2{0x02, 0x00, 0x00, 0x00, 0x00, 0x03};

// A machine with most kinds of interfaces, in the kernel's order (link-layer entries first).
std::vector<InterfaceAddress> aMachine() {
    InterfaceAddress bridge = ipv4("br0", ethernet, {172, 17, 0, 1}, std::array<std::uint8_t, 4>{172, 17, 255, 255});
    // The helpers don't set this flag, so both br0 entries get it by hand. bridge100 stays
    // unflagged and is still expected to be left out of the wake targets, so the flag alone can't
    // decide that.
    bridge.isBridge = true;
    InterfaceAddress bridgeLink = link("br0", ethernet, mac2);
    bridgeLink.isBridge = true;
    return {
        link("lo", up | IFF_LOOPBACK, Bytes(6, 0)),
        link("eth1", ethernet, mac1),
        link("eth0", ethernet, mac0),
        bridgeLink,
        link("bridge100", ethernet, mac2),
        link("ib0", ethernet, Bytes(20, 0x11)),
        link("eth9", ethernet, mac2),
        link("eth3", ethernet & ~IFF_UP, mac2),
        ipv4("lo", up | IFF_LOOPBACK, {127, 0, 0, 1}),
        ipv4("eth1", ethernet, {10, 0, 0, 5}, std::array<std::uint8_t, 4>{10, 0, 0, 255}),
        ipv4("eth0", ethernet, {192, 168, 1, 20}),
        ipv4("eth0", ethernet, {192, 168, 1, 10}, std::array<std::uint8_t, 4>{192, 168, 1, 255}),
        ipv4("tun0", up | IFF_POINTOPOINT, {10, 8, 0, 2}, std::array<std::uint8_t, 4>{10, 8, 0, 1}),
        bridge,
        ipv4("bridge100", ethernet, {192, 168, 2, 1}),
        ipv4("ib0", ethernet, {10, 9, 0, 1}),
        ipv4("wlan0", ethernet, {192, 168, 1, 10}),
        ipv4("eth2", ethernet, {169, 254, 3, 4}),
        ipv4("eth3", ethernet & ~IFF_UP, {10, 1, 0, 1}),
    };
}

TEST(NetworkInventoryTest, AddressesAreTheRoutableIPv4AddressesOfUpInterfacesInListOrder) {
    EXPECT_EQ(localIPv4Addresses(aMachine()),
              (std::vector<std::string>{"10.0.0.5", "192.168.1.20", "192.168.1.10", "10.8.0.2", "172.17.0.1",
                                        "192.168.2.1", "10.9.0.1", "192.168.1.10"}));
}

TEST(NetworkInventoryTest, WakeTargetsNeedABroadcastInterfaceWithAnAddressAndASixByteHardwareAddress) {
    EXPECT_EQ(wakeTargets(aMachine()), (std::vector<WakeTarget>{WakeTarget{mac0, "192.168.1.10", "192.168.1.255"},
                                                                WakeTarget{mac1, "10.0.0.5", "10.0.0.255"}}))
        << "not: loopback, tunnel, bridges, a 20-byte address, no hardware address, link-local only, down";
}

TEST(NetworkInventoryTest, WakeTargetsComeInTheTextOrderOfInterfaceNames) {
    const std::vector<InterfaceAddress> interfaces{
        ipv4("en2", ethernet, {10, 0, 2, 1}),   link("en2", ethernet, mac2),
        ipv4("en10", ethernet, {10, 0, 10, 1}), link("en10", ethernet, mac1),
        ipv4("en1", ethernet, {10, 0, 1, 1}),   link("en1", ethernet, mac0),
    };
    std::vector<std::string> order;
    for (const WakeTarget& target : wakeTargets(interfaces)) order.push_back(target.address);
    // Names compare character by character, so en10 sorts before en2 because '1' is less than '2'.
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.1.1", "10.0.10.1", "10.0.2.1"}));
    EXPECT_FALSE(wakeTargets(interfaces).front().broadcast) << "no broadcast address given, none reported";
}

TEST(NetworkInventoryTest, TheSystemListHasTheLoopbackInterfaceButNeverReportsIt) {
    const std::vector<InterfaceAddress> interfaces = currentInterfaceAddresses();
    const auto loopback = std::find_if(interfaces.begin(), interfaces.end(), [](const InterfaceAddress& entry) {
        // The address is optional; an entry without one compares unequal to the array, so
        // link-layer entries are passed over.
        return entry.ipv4 == std::array<std::uint8_t, 4>{127, 0, 0, 1};
    });
    ASSERT_NE(loopback, interfaces.end());
    EXPECT_TRUE(loopback->flags & IFF_LOOPBACK);
    const std::vector<std::string> addresses = localIPv4Addresses();
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "127.0.0.1"), 0);
    // A machine may have no wake targets, in which case the loop checks nothing and the test still
    // passes.
    for (const WakeTarget& target : wakeTargets()) EXPECT_EQ(target.hardwareAddress.size(), 6u);
}

}  // namespace
}  // namespace amberglade

#include "amberglade/connectivity/TransportAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <unordered_set>

namespace amberglade::connectivity {
namespace {

TEST(TransportAddressTest, AcceptsOnlyNumericAddressText) {
    struct Case {
        std::string text;
        std::optional<Bytes> ip;
    };
    const Case cases[] = {
        {"192.0.2.1", Bytes{192, 0, 2, 1}},
        {"2001:db8::1", Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"::ffff:192.0.2.1", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
        {"localhost", std::nullopt},
        {"fe80::1%lo", std::nullopt},
        {"192.0.2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = TransportAddress::fromText(c.text, 3478);
        ASSERT_EQ(address.has_value(), c.ip.has_value());
        if (!address) continue;
        EXPECT_EQ(address->ip, *c.ip);
        EXPECT_EQ(address->port, 3478);
    }
}

TEST(TransportAddressTest, DescribesAddressesAsLogLinesPrintThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1", "127.0.0.1:5000"},
        {"::1", "[::1]:5000"},
        {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]:5000"},
    };
    for (const auto& [text, description] : cases) {
        EXPECT_EQ(TransportAddress::fromText(text, 5000)->description(), description);
    }
}

TEST(TransportAddressTest, SocketAddressRoundTripsInBothFamilies) {
    struct Case {
        std::string text;
        socklen_t length;
        sa_family_t family;
    };
    const Case cases[] = {{"198.51.100.7", 16, AF_INET}, {"2001:db8::7", 28, AF_INET6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = *TransportAddress::fromText(c.text, 0xbeef);
        sockaddr_storage storage;
        ASSERT_EQ(address.toSocketAddress(storage), c.length);
        EXPECT_EQ(storage.ss_family, c.family);
        // The port goes out in network order: its high byte first.
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&storage);
        EXPECT_EQ(raw[2], 0xbe);
        EXPECT_EQ(raw[3], 0xef);
        EXPECT_EQ(TransportAddress::fromSocketAddress(reinterpret_cast<const sockaddr*>(&storage)), address);
    }
}

TEST(TransportAddressTest, ReadingASocketAddressDropsFlowAndScope) {
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(443);
    ipv6.sin6_flowinfo = htonl(0x12345);
    ipv6.sin6_scope_id = 7;
    inet_pton(AF_INET6, "fe80::1", &ipv6.sin6_addr);
    EXPECT_EQ(TransportAddress::fromSocketAddress(reinterpret_cast<const sockaddr*>(&ipv6)),
              TransportAddress::fromText("fe80::1", 443));
}

TEST(TransportAddressTest, OtherFamiliesGiveNoAddress) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_EQ(TransportAddress::fromSocketAddress(reinterpret_cast<const sockaddr*>(&local)), std::nullopt);
}

TEST(TransportAddressTest, EqualAddressesShareOneSlotInAHashSet) {
    std::unordered_set<TransportAddress> set;
    set.insert(*TransportAddress::fromText("192.0.2.1", 5000));
    set.insert(*TransportAddress::fromText("192.0.2.1", 5000));
    set.insert(*TransportAddress::fromText("192.0.2.1", 5001));
    set.insert(*TransportAddress::fromText("::ffff:192.0.2.1", 5000));
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(std::hash<TransportAddress>{}(*TransportAddress::fromText("192.0.2.1", 5000)),
              std::hash<TransportAddress>{}(TransportAddress{Bytes{192, 0, 2, 1}, 5000}));
}

}  // namespace
}  // namespace amberglade::connectivity

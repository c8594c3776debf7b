/*
 * Asks the kernel over route netlink for links, addresses and routes, and boils the answers down
 * to one `NetworkFacts`. `readNetworkFacts` runs three dumps in turn on one `DumpSocket`; each
 * message goes to a visitor that checks its type and length and appends what counts. The interface
 * index is what ties a link, an address and a route together. `openRouteChangeListener` stands
 * apart: it hands its caller a descriptor that becomes readable when such things change.
 */
#include "network/RouteNetlink.h"

#include "amberglade/core/FileDescriptor.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace amberglade::away {
namespace {

// Large enough for the biggest part the kernel builds for a dump; a part that does not fit fails the read.
constexpr std::size_t dumpBufferSize = 32768;
// A dump never needs this many parts on any real machine; the bound keeps a misbehaving answer finite.
constexpr int maximumDumpParts = 4096;
// The kernel answers dumps from memory; the limit only keeps a stuck socket from holding its thread.
constexpr timeval dumpReceiveLimit{1, 0};

using MessageVisitor = std::function<void(const nlmsghdr&)>;

// What NLMSG_OK asks, without its comparison of the kernel's unsigned length with a signed count.
bool holdsMessage(const nlmsghdr* message, int remaining) {
    // The order matters: the header must fit in what remains before its length field may be read.
    return remaining >= static_cast<int>(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr) &&
           message->nlmsg_len <= static_cast<std::uint32_t>(remaining);
}

// The port id stays zero, which is the kernel's own address.
sockaddr_nl kernelAddress() {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    return address;
}

// The attributes that follow a message's fixed header of `headerSize` bytes.
template <class Visit>
void forEachAttribute(const nlmsghdr& message, std::size_t headerSize, Visit visit) {
    if (message.nlmsg_len < NLMSG_LENGTH(headerSize)) return;
    auto* attribute =
        reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(&message)) + NLMSG_ALIGN(headerSize));
    // What is left after both headers: a 60-byte message with a 16-byte family header has 60 - 32
    // = 28 bytes of attributes.
    int remaining = static_cast<int>(message.nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(headerSize)));
    for (; RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) visit(*attribute);
}

std::uint32_t attributeU32(const rtattr& attribute) {
    std::uint32_t value = 0;
    // A payload that is too short gives 0; the copy avoids assuming the payload is aligned.
    if (RTA_PAYLOAD(&attribute) >= sizeof value) std::memcpy(&value, RTA_DATA(&attribute), sizeof value);
    return value;
}

// One netlink socket for a series of dumps, run one after another because they share the buffer.
class DumpSocket {
public:
    DumpSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        // Once the limit passes, `recv` fails with EAGAIN, which `dump` treats as a failed dump.
        if (fd_) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &dumpReceiveLimit, sizeof dumpReceiveLimit);
    }

    bool isOpen() const { return static_cast<bool>(fd_); }

    // Asks for every object of `type` (with a zeroed family header of `headerSize` bytes) and hands
    // each answer to `visit`; false when the dump failed.
    bool dump(std::uint16_t type, std::size_t headerSize, const MessageVisitor& visit) {
        // A fresh number for each dump tells its answers from those of an earlier one.
        const std::uint32_t sequence = ++sequence_;
        if (!sendRequest(type, headerSize, sequence)) return false;
        for (int part = 0; part < maximumDumpParts; ++part) {
            // With MSG_TRUNC the full length comes back even when the part was cut: 40000 bytes
            // against a buffer of 32768 fails below instead of being read as a whole part.
            const ssize_t length = ::recv(fd_.get(), buffer_.data(), buffer_.size(), MSG_TRUNC);
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0 || static_cast<std::size_t>(length) > buffer_.size()) return false;
            int remaining = static_cast<int>(length);
            for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer_.data()); holdsMessage(message, remaining);
                 message = NLMSG_NEXT(message, remaining)) {
                // Without this, a leftover end marker from another request could finish this dump
                // early.
                if (message->nlmsg_seq != sequence) continue;
                if (message->nlmsg_type == NLMSG_DONE) return true;
                if (message->nlmsg_type == NLMSG_ERROR) return false;
                visit(*message);
            }
        }
        // The parts ran out before an end marker came, so the answer is incomplete.
        return false;
    }

private:
    bool sendRequest(std::uint16_t type, std::size_t headerSize, std::uint32_t sequence) {
        // One buffer fits whichever family header is asked for; `nlmsg_len` below tells how much
        // of it is sent, 16 + 12 = 28 bytes for `rtmsg`.
        constexpr std::size_t largestHeader = std::max({sizeof(ifinfomsg), sizeof(ifaddrmsg), sizeof(rtmsg)});
        std::array<std::uint8_t, NLMSG_SPACE(largestHeader)> request{};
        auto* header = reinterpret_cast<nlmsghdr*>(request.data());
        header->nlmsg_len = NLMSG_LENGTH(headerSize);
        header->nlmsg_type = type;
        header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        header->nlmsg_seq = sequence;
        // The family field leads every family header; zero asks for all families.
        const sockaddr_nl kernel = kernelAddress();
        const ssize_t sent = ::sendto(fd_.get(), request.data(), header->nlmsg_len, 0,
                                      reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        return sent == static_cast<ssize_t>(header->nlmsg_len);
    }

    FileDescriptor fd_;
    std::uint32_t sequence_ = 0;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(dumpBufferSize);
};

void addLink(const nlmsghdr& message, NetworkFacts& facts) {
    if (message.nlmsg_type != RTM_NEWLINK || message.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&message));
    NetworkFacts::Link link;
    link.index = info->ifi_index;
    // IFF_UP is the administrator's setting and IFF_RUNNING the working state; an enabled port
    // with its cable out has just the first.
    link.up = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
    link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    forEachAttribute(message, sizeof(ifinfomsg), [&](const rtattr& attribute) {
        if (attribute.rta_type != IFLA_IFNAME) return;
        const auto* text = static_cast<const char*>(RTA_DATA(&attribute));
        // The search for the terminator stops at the payload's end.
        link.name.assign(text, strnlen(text, RTA_PAYLOAD(&attribute)));
    });
    // A link without a name is dropped, and `path` then skips routes that point at its index.
    if (!link.name.empty()) facts.links.push_back(std::move(link));
}

// Link- and host-scoped addresses (fe80::/10, 127.0.0.0/8) carry nothing beyond the machine's own
// link, and an IPv6 address still proving itself unique, or found to be a duplicate, is not in use.
void addAddress(const nlmsghdr& message, NetworkFacts& facts) {
    if (message.nlmsg_type != RTM_NEWADDR || message.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(&message));
    // Scope numbers grow as the reach shrinks, so this drops link, host and nowhere.
    if (address->ifa_scope >= RT_SCOPE_LINK) return;
    if ((address->ifa_flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0) return;
    facts.addressed.push_back(static_cast<int>(address->ifa_index));
}

void addDefaultRoute(const nlmsghdr& message, NetworkFacts& facts) {
    if (message.nlmsg_type != RTM_NEWROUTE || message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    const bool isIP = route->rtm_family == AF_INET || route->rtm_family == AF_INET6;
    // A destination length of zero is what makes a route a default one; unreachable or blackhole
    // routes are not unicast and lead nowhere.
    if (!isIP || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;

    // The header field has 8 bits, so RTA_TABLE, when present, replaces it with the full table
    // number.
    std::uint32_t table = route->rtm_table;
    // A route that carries no priority attribute counts as metric 0, the most preferred.
    std::uint32_t priority = 0;
    std::vector<int> interfaces;
    forEachAttribute(message, sizeof(rtmsg), [&](const rtattr& attribute) {
        switch (attribute.rta_type) {
        case RTA_TABLE: table = attributeU32(attribute); break;
        case RTA_PRIORITY: priority = attributeU32(attribute); break;
        case RTA_OIF: interfaces.push_back(static_cast<int>(attributeU32(attribute))); break;
        // A route with several next hops lists them here, each with its own length. Two 16-byte
        // hops take `remaining` from 32 to 16 to 0, and each interface becomes a default route of
        // equal priority.
        case RTA_MULTIPATH: {
            auto* hop = static_cast<const rtnexthop*>(RTA_DATA(&attribute));
            auto remaining = static_cast<int>(RTA_PAYLOAD(&attribute));
            while (remaining >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                   hop->rtnh_len <= remaining) {
                interfaces.push_back(hop->rtnh_ifindex);
                remaining -= RTNH_ALIGN(hop->rtnh_len);
                hop = RTNH_NEXT(hop);
            }
            break;
        }
        default: break;
        }
    });
    // Judged after the walk, because the table attribute may come after the interfaces.
    if (table != RT_TABLE_MAIN) return;
    for (const int interface : interfaces) facts.defaultRoutes.push_back({interface, priority});
}

}  // namespace

int openRouteChangeListener() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // The groups cover the same three kinds of object that `readNetworkFacts` dumps.
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // `close` may overwrite `errno`, and the caller reports the reason from it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::optional<NetworkFacts> readNetworkFacts() {
    DumpSocket socket;
    if (!socket.isOpen()) return std::nullopt;
    NetworkFacts facts;
    // The first failed dump stops the rest, and facts gathered so far are thrown away, so a caller
    // never sees half a picture.
    const bool complete =
        socket.dump(RTM_GETLINK, sizeof(ifinfomsg), [&](const nlmsghdr& message) { addLink(message, facts); }) &&
        socket.dump(RTM_GETADDR, sizeof(ifaddrmsg), [&](const nlmsghdr& message) { addAddress(message, facts); }) &&
        socket.dump(RTM_GETROUTE, sizeof(rtmsg), [&](const nlmsghdr& message) { addDefaultRoute(message, facts); });
    if (!complete) return std::nullopt;
    return facts;
}

}  // namespace amberglade::away

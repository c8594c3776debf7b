/*
 * Exercises the wake-up packet and its sending over real UDP sockets on loopback addresses. The
 * packet's layout is checked directly; sending is checked by giving `wake` or `send` a serial
 * queue and then draining `Receiver` sockets that were bound beforehand, so a datagram waits in
 * the socket buffer until it is read. Kernel arrival times let the order test compare datagrams
 * across sockets. Where nothing should be sent, an empty `sync` first lets work already on the
 * queue finish.
 */
#include "amberglade/transport/WakeOnLan.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

namespace amberglade {

using namespace amberglade::transport;

namespace {

const Bytes macAddress{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

TEST(WakeOnLan, MagicPacketIsSixFFsAndTheAddressSixteenTimes) {
    const auto packet = WakeOnLan::magicPacket(macAddress);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 102u);
    EXPECT_TRUE(std::all_of(packet->begin(), packet->begin() + 6, [](auto b) { return b == 0xFF; }));
    // Offsets 6, 12, ... 96 give sixteen copies of six bytes, the last ending at byte 102, the
    // packet's full size.
    for (std::size_t offset = 6; offset <= 96; offset += 6) {
        EXPECT_TRUE(std::equal(macAddress.begin(), macAddress.end(), packet->begin() + offset)) << offset;
    }
}

TEST(WakeOnLan, OnlySixByteAddressesMakeAPacket) {
    for (std::size_t size : {0u, 5u, 7u, 8u}) EXPECT_FALSE(WakeOnLan::magicPacket(Bytes(size, 1))) << size;
}

// A UDP socket on a loopback address that stamps each datagram with its kernel arrival time, so
// packets that reach different receivers can still be put in the order they were sent.
class Receiver {
public:
    // Port 0 lets the kernel choose a free port, which `getsockname` reads back for `port()`; a
    // given port is bound as it is.
    explicit Receiver(const char* address, std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ADD_FAILURE() << "bind";
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~Receiver() { ::close(fd_); }

    std::uint16_t port() const { return port_; }

    struct Datagram {
        Bytes bytes;
        std::int64_t arrivedAt;
    };
    // Waits up to `wait` for the first datagram, then 50 ms after each one for another, so an
    // unwanted duplicate shows up without repeating the long wait. Returns an empty list when
    // nothing comes.
    std::vector<Datagram> drain(std::chrono::milliseconds wait) {
        std::vector<Datagram> received;
        pollfd pfd{fd_, POLLIN, 0};
        while (::poll(&pfd, 1, static_cast<int>(wait.count())) > 0) {
            Bytes buffer(2048);
            // Room for the ancillary data in which the kernel hands over the arrival time; without
            // it the stamp would stay 0.
            char control[256];
            iovec io{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &message, 0);
            if (n < 0) break;
            buffer.resize(static_cast<std::size_t>(n));
            std::int64_t stamp = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    // Copied out rather than read through a cast pointer, since the control data
                    // need not be aligned for a `timespec`.
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    // One count of nanoseconds, so stamps compare as plain integers: 2 s and 5 ns
                    // become 2,000,000,005.
                    stamp = ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
                }
            }
            received.push_back({std::move(buffer), stamp});
            wait = std::chrono::milliseconds(50);
        }
        return received;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct Delivery {
    std::string to;
    std::int64_t arrivedAt;
};

TEST(WakeOnLan, WakesAddressThenBroadcastOnEachPortInOrder) {
    // The "broadcast" address is another loopback address, so nothing leaves this machine.
    Receiver addressFirstPort("127.0.0.1"), addressSecondPort("127.0.0.1");
    Receiver broadcastFirstPort("127.0.0.2", addressFirstPort.port());
    Receiver broadcastSecondPort("127.0.0.2", addressSecondPort.port());
    Receiver* receivers[] = {&addressFirstPort, &addressSecondPort, &broadcastFirstPort, &broadcastSecondPort};
    const char* names[] = {"address:first", "address:second", "broadcast:first", "broadcast:second"};

    SerialQueue queue("test.wake");
    const WakeTarget target{macAddress, "127.0.0.1", std::string("127.0.0.2")};
    const std::vector<std::uint16_t> ports{addressFirstPort.port(), addressSecondPort.port()};
    WakeOnLan::wake(target, ports, queue);

    std::vector<Delivery> deliveries;
    for (int i = 0; i < 4; ++i) {
        // The sockets are read one after another, which says nothing about sending order; only the
        // stamps do. Exactly one datagram each also rules out repeats.
        const auto datagrams = receivers[i]->drain(std::chrono::milliseconds(2000));
        ASSERT_EQ(datagrams.size(), 1u) << names[i];
        EXPECT_EQ(datagrams[0].bytes, *WakeOnLan::magicPacket(macAddress));
        deliveries.push_back({names[i], datagrams[0].arrivedAt});
    }
    std::sort(deliveries.begin(), deliveries.end(), [](auto& a, auto& b) { return a.arrivedAt < b.arrivedAt; });
    std::vector<std::string> order;
    order.reserve(deliveries.size());
    for (auto& d : deliveries) order.push_back(d.to);
    EXPECT_EQ(order,
              (std::vector<std::string>{"address:first", "address:second", "broadcast:first", "broadcast:second"}));
}

TEST(WakeOnLan, TargetWithAShortAddressOrNoPortsSendsNothing) {
    Receiver receiver("127.0.0.1");
    SerialQueue queue("test.wake.nothing");
    const std::vector<std::uint16_t> ports{receiver.port()};
    WakeOnLan::wake(WakeTarget{Bytes(5, 1), "127.0.0.1", std::nullopt}, ports, queue);
    // The address is valid here, so the empty port list alone must prevent sending.
    WakeOnLan::wake(WakeTarget{macAddress, "127.0.0.1", std::nullopt}, {}, queue);
    // Returns once the work queued before it has run, so the short drain below does not start
    // ahead of a pending send.
    queue.sync([] {});
    EXPECT_TRUE(receiver.drain(std::chrono::milliseconds(200)).empty());
}

TEST(WakeOnLan, SendReportsOnceAndPortZeroSendsNothing) {
    Receiver receiver("127.0.0.1");
    SerialQueue queue("test.wake.send");
    // A second completion would make `set_value` throw, so the promise also guards against
    // reporting twice. The lambda holds it by reference, so it must outlive the send.
    std::promise<std::optional<std::error_code>> done;
    WakeOnLan::send(Bytes{1, 2, 3}, "127.0.0.1", receiver.port(), queue, [&](auto error) { done.set_value(error); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // An empty optional means success.
    EXPECT_FALSE(future.get());
    EXPECT_EQ(receiver.drain(std::chrono::milliseconds(2000)).size(), 1u);

    bool called = false;
    WakeOnLan::send(Bytes{1}, "127.0.0.1", 0, queue, [&](auto) { called = true; });
    // Orders the read of `called` after the queued work, which also makes the plain `bool` fit to
    // read from this thread. With port 0 not even the completion is expected to run.
    queue.sync([] {});
    EXPECT_FALSE(called);
}

TEST(WakeOnLan, UnparsableAddressFailsThroughTheCompletion) {
    SerialQueue queue("test.wake.fail");
    std::promise<std::optional<std::error_code>> done;
    WakeOnLan::send(Bytes{1}, "not-an-address", 9, queue, [&](auto error) { done.set_value(error); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The optional must hold an error: a bad address is reported like any other failed send, not
    // thrown to the caller.
    EXPECT_TRUE(future.get());
}

}  // namespace
}  // namespace amberglade

/*
 * Exercises UdpSocket on real system sockets: delivery, order, refused destinations, closing,
 * failed opening, release under load and ties to an interface. Most tests share a fixture whose
 * runtime has no threads, so handlers run on the test thread, inside `settle` or `runUntilIdle`,
 * and fill an Inbox that needs no lock. Descriptor leaks are found by counting the process's open
 * descriptors before and after a step. The release test has a threaded runtime of its own, and the
 * interface test opens its sockets inside network namespaces, which takes root.
 */
#include "HelperMissing.h"
#include "amberglade/connectivity/UdpSocket.h"
#include "amberglade/core/FileDescriptor.h"

#include "ChildProcess.h"
#include "Eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>

namespace amberglade::connectivity {
namespace {

using Family = UdpSocket::Family;
using amberglade::testing::runToEnd;

TransportAddress loopbackOf(Family family, std::uint16_t port) {
    return *TransportAddress::fromText(family == Family::ipv4 ? "127.0.0.1" : "::1", port);
}

// The count includes the descriptor that the listing itself uses. Both sides of a comparison have
// that extra one, so it cancels out.
std::size_t openDescriptors() {
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// What one socket received, in order.
struct Inbox {
    std::vector<std::pair<Bytes, TransportAddress>> datagrams;

    // The handler keeps a bare pointer to this Inbox, so the Inbox must neither move nor go away
    // while the socket can still deliver.
    void listenTo(UdpSocket& socket) {
        socket.setOnDatagram([this](const Bytes& datagram, const TransportAddress& sender) {
            datagrams.emplace_back(datagram, sender);
        });
    }
};

class UdpSocketTest : public ::testing::Test {
protected:
    // Without threads the test itself runs the queue, so every delivery happens inside `settle`.
    Runtime runtime{Runtime::Options{0, nullptr}};
    SerialQueue queue{"com.brel.amberglade.test.udp", runtime};

    std::shared_ptr<UdpSocket> loopbackSocket(Family family) { return UdpSocket::make(family, 0, true, 0, queue); }

    // Runs the queue and then checks `done`, repeating until it holds or `eventually` gives up, so
    // the check sees what the run has just delivered.
    bool settle(const std::function<bool()>& done) {
        return amberglade::testing::eventually([&] {
            runtime.runUntilIdle();
            return done();
        });
    }

    // Released sockets close in blocks they left on the queue.
    void TearDown() override { runtime.runUntilIdle(); }
};

TEST_F(UdpSocketTest, DeliversWithTheSenderAndReportsTheBoundPort) {
    for (const auto family : {Family::ipv4, Family::ipv6}) {
        SCOPED_TRACE(family == Family::ipv4 ? "ipv4" : "ipv6");
        const auto receiver = loopbackSocket(family);
        const auto sender = loopbackSocket(family);
        EXPECT_NE(receiver->port(), 0);
        EXPECT_NE(sender->port(), receiver->port());
        Inbox inbox;
        inbox.listenTo(*receiver);
        runtime.runUntilIdle();

        ASSERT_TRUE(sender->send(bytesOf("hello"), loopbackOf(family, receiver->port())));
        ASSERT_TRUE(settle([&] { return !inbox.datagrams.empty(); }));
        ASSERT_EQ(inbox.datagrams.size(), 1u);
        EXPECT_EQ(inbox.datagrams[0].first, bytesOf("hello"));
        EXPECT_EQ(inbox.datagrams[0].second, loopbackOf(family, sender->port()));
        EXPECT_EQ(receiver->droppedCount(), 0u);
    }
}

// An owner may go before its socket (a handler still holds it): the socket keeps working on the
// queue it was made with and closes there when released.
TEST_F(UdpSocketTest, OutlivesTheQueueObjectItWasMadeWith) {
    auto ownersQueue = std::make_unique<SerialQueue>("com.brel.amberglade.test.owner", runtime);
    auto receiver = UdpSocket::make(Family::ipv4, 0, true, 0, *ownersQueue);
    const auto sender = loopbackSocket(Family::ipv4);
    Inbox inbox;
    inbox.listenTo(*receiver);
    // The queue object goes, but the runtime lives on and still runs the socket's work.
    ownersQueue.reset();

    ASSERT_TRUE(sender->send(bytesOf("still here"), loopbackOf(Family::ipv4, receiver->port())));
    ASSERT_TRUE(settle([&] { return !inbox.datagrams.empty(); }));
    EXPECT_EQ(inbox.datagrams[0].first, bytesOf("still here"));
    receiver.reset();
    runtime.runUntilIdle();
}

// More than one run's worth, with an empty datagram among them: nothing behind it may be left waiting.
TEST_F(UdpSocketTest, DrainsABurstPastAnEmptyDatagramInOrder) {
    constexpr int count = 200;
    constexpr int emptyOne = 100;
    const auto receiver = loopbackSocket(Family::ipv4);
    const auto sender = loopbackSocket(Family::ipv4);
    Inbox inbox;
    inbox.listenTo(*receiver);
    runtime.runUntilIdle();

    std::vector<Bytes> expected;
    for (int i = 0; i < count; ++i) {
        // The first byte is the index, at most 199, so it fits in a byte and a lost or swapped
        // datagram shows. The empty one at index 100 is sent but not expected at the handler,
        // which leaves 199 to wait for.
        const Bytes datagram = i == emptyOne ? Bytes{} : Bytes{static_cast<std::uint8_t>(i), 0x5a};
        ASSERT_TRUE(sender->send(datagram, loopbackOf(Family::ipv4, receiver->port())));
        if (!datagram.empty()) expected.push_back(datagram);
    }
    ASSERT_TRUE(settle([&] { return inbox.datagrams.size() >= expected.size(); }))
        << inbox.datagrams.size() << " of " << expected.size() << " delivered";
    std::vector<Bytes> delivered;
    for (const auto& [datagram, from] : inbox.datagrams) delivered.push_back(datagram);
    EXPECT_EQ(delivered, expected);
}

TEST_F(UdpSocketTest, RefusesADestinationOfTheOtherFamily) {
    for (const auto family : {Family::ipv4, Family::ipv6}) {
        const auto otherFamily = family == Family::ipv4 ? Family::ipv6 : Family::ipv4;
        SCOPED_TRACE(family == Family::ipv4 ? "ipv4 to ipv6" : "ipv6 to ipv4");
        const auto wrongSender = loopbackSocket(family);
        const auto rightSender = loopbackSocket(otherFamily);
        const auto receiver = loopbackSocket(otherFamily);
        Inbox inbox;
        inbox.listenTo(*receiver);

        // The stray is tried before the marker is sent: had it left in spite of the refusal, the
        // inbox would hold more than the marker.
        EXPECT_FALSE(wrongSender->send(bytesOf("stray"), loopbackOf(otherFamily, receiver->port())));
        ASSERT_TRUE(rightSender->send(bytesOf("marker"), loopbackOf(otherFamily, receiver->port())));
        ASSERT_TRUE(settle([&] { return !inbox.datagrams.empty(); }));
        runtime.runUntilIdle();
        ASSERT_EQ(inbox.datagrams.size(), 1u);
        EXPECT_EQ(inbox.datagrams[0].first, bytesOf("marker"));
    }
}

TEST_F(UdpSocketTest, ClosingTwiceClosesTheDescriptorOnce) {
    const auto socket = loopbackSocket(Family::ipv4);
    // Counted while the socket is open. If this is 10, the close must leave 9, the bystander
    // brings it back to 10, and the second close must keep it there. No queue runs in between, so
    // `close` has to free the descriptor itself.
    const auto descriptorsOpen = openDescriptors();
    socket->close();
    EXPECT_TRUE(socket->isClosed());
    EXPECT_EQ(openDescriptors(), descriptorsOpen - 1);

    // A descriptor opened now most likely takes the freed number; the second close must leave it alone.
    const FileDescriptor bystander(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    socket->close();
    EXPECT_NE(fcntl(bystander.get(), F_GETFD), -1);
    EXPECT_EQ(openDescriptors(), descriptorsOpen);

    EXPECT_FALSE(socket->send(bytesOf("late"), loopbackOf(Family::ipv4, 9)));
    EXPECT_EQ(socket->sendBytes(bytesOf("late"), loopbackOf(Family::ipv4, 9)), -1);
}

TEST_F(UdpSocketTest, AHandlerThatClosesTheSocketEndsDelivery) {
    const auto receiver = loopbackSocket(Family::ipv4);
    const auto sender = loopbackSocket(Family::ipv4);
    int delivered = 0;
    // A bare pointer, since a shared one would let the socket own itself through its handler.
    receiver->setOnDatagram([&delivered, socket = receiver.get()](const Bytes&, const TransportAddress&) {
        ++delivered;
        socket->close();
    });
    // All of them wait in the system's buffer before the first run.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(sender->send(bytesOf("one"), loopbackOf(Family::ipv4, receiver->port())));

    // Stops waiting at the first delivery. The run after it gives the other nine datagrams their
    // chance, and the count must still be one.
    ASSERT_TRUE(settle([&] { return delivered > 0; }));
    runtime.runUntilIdle();
    EXPECT_EQ(delivered, 1);
}

TEST_F(UdpSocketTest, AFailedOpeningLeavesNoDescriptorBehind) {
    const auto taken = loopbackSocket(Family::ipv4);
    // `call` and `error` are the system call expected to fail and its errno. The message joins
    // them, as in "bind failed: Address already in use".
    struct Case {
        std::string name;
        std::uint16_t port;
        std::uint32_t interface;
        std::string call;
        int error;
    };
    const Case cases[] = {
        // Linux takes any index that fits an int, even one no interface has, and refuses the rest.
        {"an index out of range", 0, 0xffffffff, "setsockopt", EINVAL},
        {"a port already taken", taken->port(), 0, "bind", EADDRINUSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto descriptorsBefore = openDescriptors();
        try {
            UdpSocket::make(Family::ipv4, c.port, true, c.interface, queue);
            ADD_FAILURE() << "opened";
        } catch (const UdpSocket::SocketError& error) {
            EXPECT_EQ(error.call(), c.call);
            EXPECT_EQ(error.error(), c.error);
            EXPECT_EQ(std::string(error.what()), c.call + " failed: " + std::strerror(c.error));
        }
        // No queue has run since the failure, so the descriptor must be closed while the exception
        // leaves `make`, not in a block queued for later.
        EXPECT_EQ(openDescriptors(), descriptorsBefore);
    }
}

// Makes and drops 20 sockets while another thread keeps sending to the current one. The runtime's
// two threads deliver, so a release on the test thread can fall in the middle of a delivery.
TEST(UdpSocketReleaseTest, ReleasingOnAnotherThreadWhileDatagramsArriveIsSafe) {
    Runtime runtime(Runtime::Options{2, nullptr});
    SerialQueue queue("com.brel.amberglade.test.udp-release", runtime);
    std::atomic<std::uint16_t> target{0};
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const FileDescriptor fd(::socket(AF_INET, SOCK_DGRAM, 0));
        const Bytes datagram(200, 0x77);
        // The port is read anew for each datagram and is 0 until the first socket exists. The
        // result of sending is ignored, since the target may have just closed.
        while (flooding) {
            sockaddr_storage destination;
            const auto length = loopbackOf(Family::ipv4, target).toSocketAddress(destination);
            ::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                     length);
            std::this_thread::yield();
        }
    });

    for (int round = 0; round < 20; ++round) {
        auto socket = UdpSocket::make(Family::ipv4, 0, true, 0, queue);
        // Shared with the handler, so a delivery still under way when the round ends counts into
        // live memory.
        auto received = std::make_shared<std::atomic<int>>(0);
        queue.sync([&] { socket->setOnDatagram([received](const Bytes&, const TransportAddress&) { ++*received; }); });
        target = socket->port();
        // Waits until the flood reaches this socket, so that the release below happens under
        // traffic.
        ASSERT_TRUE(amberglade::testing::eventually([&] { return *received > 0; }));
        socket.reset();
        // The close the release left on the queue runs before this.
        queue.sync([] {});
    }
    flooding = false;
    flood.join();
}

// Two network namespaces joined by two veth pairs:
//   receiving side: link 1 with 10.213.41.1/24, link 2 with 10.213.42.1/24
//   sending side:   its peers with 10.213.41.2/24 and 10.213.42.2/24
class TwoLinkedNamespaces {
public:
    // Picks the names; `make` creates what they stand for. The process id keeps parallel runs
    // apart, and five digits of it at most keep interface names within Linux's 15 characters:
    // process 1234567 gives "34567" and so "agur134567", ten characters long.
    TwoLinkedNamespaces() {
        const std::string suffix = std::to_string(getpid() % 100000);
        receiving_ = "agudpr" + suffix;
        sending_ = "agudps" + suffix;
        links_ = {"agur1" + suffix, "agur2" + suffix};
        peers_ = {"agus1" + suffix, "agus2" + suffix};
    }
    // Also cleans up after a `make` that stopped halfway. The second delete may then name a
    // namespace that does not exist, and its result is ignored.
    ~TwoLinkedNamespaces() {
        if (made_) {
            runToEnd({"ip", "netns", "del", receiving_});
            runToEnd({"ip", "netns", "del", sending_});
        }
    }

    // Empty when made, else why the machine cannot make them.
    std::string make() {
        if (geteuid() != 0) return "network namespaces need root";
        if (!runToEnd({"ip", "netns", "add", receiving_})) return "network namespaces cannot be made here";
        // Set right after the first success, so the destructor cleans up even if a later step
        // fails.
        made_ = true;
        if (!runToEnd({"ip", "netns", "add", sending_})) return "a second network namespace cannot be made here";
        for (std::size_t i = 0; i < links_.size(); ++i) {
            // Gives "10.213.41." for i = 0 and "10.213.42." for i = 1. With a subnet for each
            // link, the destination address decides which link a datagram takes.
            const std::string subnet = "10.213." + std::to_string(41 + i) + ".";
            // The first command makes both ends and puts the far one straight into the sending
            // namespace. The chain stops at the first command that fails.
            const bool linked = runToEnd({"ip", "-n", receiving_, "link", "add", links_[i], "type", "veth", "peer",
                                          "name", peers_[i], "netns", sending_}) &&
                                runToEnd({"ip", "-n", receiving_, "addr", "add", subnet + "1/24", "dev", links_[i]}) &&
                                runToEnd({"ip", "-n", sending_, "addr", "add", subnet + "2/24", "dev", peers_[i]}) &&
                                runToEnd({"ip", "-n", receiving_, "link", "set", links_[i], "up"}) &&
                                runToEnd({"ip", "-n", sending_, "link", "set", peers_[i], "up"});
            if (!linked) return "veth pairs cannot be made here";
        }
        return {};
    }

    const std::string& receiving() const { return receiving_; }
    const std::string& sending() const { return sending_; }
    const std::string& receivingLink(std::size_t i) const { return links_.at(i); }

    std::string receiving_;
    std::string sending_;
    std::vector<std::string> links_;
    std::vector<std::string> peers_;
    bool made_ = false;
};

// Runs `work` on a thread inside the named namespace: sockets made there belong to it for good.
void insideNamespace(const std::string& name, const std::function<void()>& work) {
    // Entering a namespace changes the calling thread alone, hence the extra thread: the test's
    // own stays where it was. The join comes before the return, so `work` may capture locals by
    // reference. An exception escaping a std::thread would end the process, so it is carried over
    // and thrown again in the caller.
    std::exception_ptr failure;
    std::thread([&] {
        try {
            const FileDescriptor handle(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
            if (!handle || setns(handle.get(), CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + name);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

TEST_F(UdpSocketTest, ASocketTiedToAnInterfaceHearsOnlyWhatArrivesThere) {
    TwoLinkedNamespaces namespaces;
    if (const auto problem = namespaces.make(); !problem.empty()) HELPER_MISSING() << problem;

    std::shared_ptr<UdpSocket> onLink1, onLink2, sender;
    insideNamespace(namespaces.receiving(), [&] {
        for (auto [socket, link] : {std::pair{&onLink1, 0}, std::pair{&onLink2, 1}}) {
            // Interface names are looked up in the calling thread's namespace, so this must run in
            // here. A result of 0 means there is no such interface.
            const auto index = if_nametoindex(namespaces.receivingLink(link).c_str());
            ASSERT_NE(index, 0u);
            *socket = UdpSocket::make(Family::ipv4, 0, false, index, queue);
            EXPECT_EQ((*socket)->interface(), index);
        }
    });
    insideNamespace(namespaces.sending(), [&] { sender = UdpSocket::make(Family::ipv4, 0, false, 0, queue); });
    // A fatal assertion inside a lambda ends just that lambda, so the test checks here that the
    // sockets were made.
    ASSERT_TRUE(onLink1 && onLink2 && sender);
    Inbox inbox1, inbox2;
    inbox1.listenTo(*onLink1);
    inbox2.listenTo(*onLink2);
    runtime.runUntilIdle();

    const auto link1Address = [](std::uint16_t port) { return *TransportAddress::fromText("10.213.41.1", port); };
    const auto link2Address = [](std::uint16_t port) { return *TransportAddress::fromText("10.213.42.1", port); };
    ASSERT_TRUE(sender->send(bytesOf("to link 1"), link1Address(onLink1->port())));
    // Arrives on link 1, where the second socket does not listen.
    ASSERT_TRUE(sender->send(bytesOf("stray"), link1Address(onLink2->port())));
    ASSERT_TRUE(sender->send(bytesOf("to link 2"), link2Address(onLink2->port())));

    ASSERT_TRUE(settle([&] { return !inbox1.datagrams.empty() && !inbox2.datagrams.empty(); }));
    // Gives a late stray one more chance to be delivered, so that the counts below would show it.
    runtime.runUntilIdle();
    ASSERT_EQ(inbox1.datagrams.size(), 1u);
    EXPECT_EQ(inbox1.datagrams[0].first, bytesOf("to link 1"));
    // The source is the sending end of link 1, which shows the path taken: the sender is tied to
    // no interface and its route chose the link.
    EXPECT_EQ(inbox1.datagrams[0].second, *TransportAddress::fromText("10.213.41.2", sender->port()));
    ASSERT_EQ(inbox2.datagrams.size(), 1u);
    EXPECT_EQ(inbox2.datagrams[0].first, bytesOf("to link 2"));
    EXPECT_EQ(inbox2.datagrams[0].second, *TransportAddress::fromText("10.213.42.2", sender->port()));
}

}  // namespace
}  // namespace amberglade::connectivity

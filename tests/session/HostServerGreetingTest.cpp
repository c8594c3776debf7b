/*
 * Tests how a host admits a connection: the port it listens on, the protocol version, trust or
 * pairing, and what ends a connection that does not get through. Tests that must send their own
 * first message, or expect a refusal, dial directly; the others use the helper that completes the
 * greeting. Each test has its own server, trust store and event record, and compares what the
 * Viewer received with what the host reported. Trust is granted before the server starts, except
 * where pairing is what grants it.
 */
#include "HostServerFixture.h"

#include "amberglade/core/Log.h"
#include "amberglade/identity/PairingProof.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace amberglade::testing {

using namespace amberglade::desktop;
using namespace amberglade::identity;
using namespace amberglade::session;

namespace {

using namespace std::chrono_literals;

class Greeting : public HostServerTest {
protected:
    // The proof covers the invitation's secret and both key hashes, so one made for device 2 does
    // not fit when device 1 sends it.
    Bytes proofFor(const PairingInvitation& invitation, int device) const {
        return PairingProof::viewer(invitation.secret, hostIdentity().publicKeyHash(),
                                    viewerIdentity(device).publicKeyHash());
    }
};

TEST_F(Greeting, ListensOnAnyPortWhenTheDefaultOneIsTaken) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket holder(io);
    holder.open(boost::asio::ip::udp::v6());
    // With this off, the IPv6 socket takes the port for IPv4 as well.
    holder.set_option(boost::asio::ip::v6_only(false));
    // Whoever holds the port serves the test: this test once it is free (other hosts of the test
    // run hold it now and then), or else whatever on this computer keeps holding it.
    boost::system::error_code busy;
    eventually([&] {
        holder.bind({boost::asio::ip::udp::v6(), WireProtocol::defaultPort}, busy);
        return !busy;
    });
    // Still busy after the wait is fine if someone else has the port, since the host then finds it
    // taken all the same. Another error would not show that it is taken.
    if (busy) {
        ASSERT_EQ(busy, boost::asio::error::address_in_use) << busy.message();
    }

    trust(0);
    startServer();
    EXPECT_NE(port, WireProtocol::defaultPort);
    const auto records = Log::recorded();
    // Only the start is compared, so the reason after the colon may vary. The port is spelled out
    // here and has to follow the default one.
    EXPECT_EQ(
        std::count_if(records.begin(), records.end(),
                      [](const LogRecord& record) { return record.message.rfind("Port 47820 unavailable: ", 0) == 0; }),
        1);
    // Moving to another port is not reported as a failure.
    EXPECT_TRUE(serverEvents->all<HostServer::Failed>().empty());
    const Viewer viewer = connectTrusted(0);
    EXPECT_TRUE(viewer.roundTrip(1));
}

TEST_F(Greeting, RefusesAnotherProtocolVersionWithTheSupportedRange) {
    // Trusted, so that the version is the one thing left to refuse.
    trust(0);
    startServer();
    // Dialed directly, because the helper would wait for a greeting answer that never comes.
    const Viewer viewer = dial(0);
    viewer.send(Hello{2, "Future iPad"});

    const auto error = viewer.closingError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorMessage::Code::unsupportedVersion);
    EXPECT_EQ(error->supportedVersions, (VersionRange{1, 1}));
    EXPECT_EQ(error->detail,
              "Amberglade Host and this app use different protocol versions. Update both to the latest version.");
    const auto received = viewer.messages();
    EXPECT_TRUE(std::none_of(received.begin(), received.end(),
                             [](const Message& message) { return std::holds_alternative<HelloAck>(message); }));
    EXPECT_TRUE(serverEvents->all<HostServer::ViewerConnected>().empty());
}

TEST_F(Greeting, RefusesAnUnknownDeviceWhileNoCodeShows) {
    startServer();
    const Viewer viewer = dial(0);
    viewer.send(Hello{1, "Stranger"});

    const auto error = viewer.closingError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorMessage::Code::notPaired);
    // The version range belongs to a version refusal and is absent here.
    EXPECT_FALSE(error->supportedVersions);
    EXPECT_EQ(logCount("Refused a device that isn't paired"), 1u);
    EXPECT_EQ(power->holdsTaken(), 0);
}

TEST_F(Greeting, APairedDeviceIsGreetedWithIdentityDisplaysAndWakeTargets) {
    wakeTargets = {WakeTarget{Bytes{2, 0, 0, 0, 0, 1}, "192.168.1.20", "192.168.1.255"}};
    trust(0);
    startServer();
    const Viewer viewer = connectTrusted(0);

    // The pong comes after the greeting's messages, so the first three are present once it has
    // arrived. Their order is checked too: reading one as the wrong type throws.
    ASSERT_TRUE(viewer.roundTrip(1));
    const auto messages = viewer.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(std::get<HelloAck>(messages[0]), (HelloAck{1, hostID, "Test Mac"}));
    EXPECT_EQ(std::get<DisplayList>(messages[1]).displays, displays);
    EXPECT_EQ(std::get<WakeInfo>(messages[2]).targets, wakeTargets);
    const auto connected = serverEvents->all<HostServer::ViewerConnected>();
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].deviceName, "Viewer 0");
    // Dialed on loopback, the way a Viewer from away arrives through its proxy.
    EXPECT_TRUE(connected[0].loopbackPort);
    // The hold may be taken by a task still under way, so the tasks are waited for before it is
    // counted.
    drain();
    EXPECT_EQ(power->holdsHeld(), 1);
    EXPECT_GE(power->activity(), 1);
}

TEST_F(Greeting, ACorrectProofPairsAndTheDeviceIsTrustedWhenItComesBack) {
    startServer();
    const auto invitation = showInvitation();
    {
        const Viewer viewer = dial(1);
        viewer.send(Hello{1, "New iPad"});
        // The device is still unknown, but while an invitation is showing it gets an answer
        // instead of a refusal.
        ASSERT_TRUE(viewer.waitFor<HelloAck>());
        // Before trust only the pairing request is acted on.
        viewer.send(Ping{9, 1});
        viewer.send(amberglade::Privacy{true});
        viewer.send(PairRequest{proofFor(invitation, 1)});

        const auto result = viewer.waitFor<PairResult>();
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->accepted);
        // The host answers with a proof of its own over the same secret and keys, which shows the
        // device that the host knows the secret too.
        EXPECT_EQ(result->proof, PairingProof::host(invitation.secret, hostIdentity().publicKeyHash(),
                                                    viewerIdentity(1).publicKeyHash()));
        ASSERT_TRUE(viewer.waitFor<DisplayList>());
        ASSERT_TRUE(serverEvents->waitFor<HostServer::ViewerConnected>());
        // By this pong the host has handled everything sent earlier. Exactly one pong in the list
        // therefore means that ping 9 was dropped rather than delayed, and the same goes for the
        // curtain request.
        ASSERT_TRUE(viewer.roundTrip(2));
        const auto pongs = viewer.messages();
        EXPECT_EQ(std::count_if(pongs.begin(), pongs.end(),
                                [](const Message& message) { return std::holds_alternative<Pong>(message); }),
                  1);
        EXPECT_TRUE(serverEvents->all<HostServer::Privacy>().empty());

        const auto paired = serverEvents->all<HostServer::Paired>();
        ASSERT_EQ(paired.size(), 1u);
        EXPECT_EQ(paired[0].peer.keyHash, viewerIdentity(1).publicKeyHash());
        EXPECT_EQ(paired[0].peer.name, "New iPad");
        viewer.send(Goodbye{});
        ASSERT_TRUE(viewer.waitClosed());
    }
    // Waiting for the disconnection makes the next connection a return, not a replacement of a
    // session still running.
    ASSERT_TRUE(serverEvents->waitFor<HostServer::ViewerDisconnected>());

    // The code is used up, so only the trust store can let it in now.
    const Viewer again = connectTrusted(1);
    EXPECT_TRUE(again.waitFor<DisplayList>());
    EXPECT_FALSE(again.isClosed());
}

TEST_F(Greeting, AWrongProofIsRefusedWithCode8) {
    startServer();
    const auto invitation = showInvitation();
    const Viewer viewer = dial(1);
    viewer.send(Hello{1, "New iPad"});
    ASSERT_TRUE(viewer.waitFor<HelloAck>());
    // The secret is right but the proof is made for device 2, so the refusal shows that a proof is
    // tied to the device that sends it.
    viewer.send(PairRequest{proofFor(invitation, 2)});

    // Waits for the close first, so the pairing result sent before it should be there by then.
    const auto error = viewer.closingError();
    const auto result = viewer.waitFor<PairResult>();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->accepted);
    EXPECT_TRUE(result->proof.empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorMessage::Code::pairingFailed);
    EXPECT_FALSE(trustStore->peer(viewerIdentity(1).publicKeyHash()));
    EXPECT_TRUE(serverEvents->all<HostServer::ViewerConnected>().empty());
}

TEST_F(Greeting, ADeviceRemovedWhileItGreetsDoesNotTakeControl) {
    // The device is removed in the moment between its pairing and its promotion.
    onServerEvent = [this](const HostServer::Event& event) {
        // Runs on the server queue while the pairing is being reported, so the device is gone from
        // the store before the server goes on to promote it.
        if (const auto* paired = std::get_if<HostServer::Paired>(&event)) trustStore->remove(paired->peer.keyHash);
    };
    startServer();
    const auto invitation = showInvitation();
    const Viewer viewer = dial(1);
    viewer.send(Hello{1, "New iPad"});
    ASSERT_TRUE(viewer.waitFor<HelloAck>());
    viewer.send(PairRequest{proofFor(invitation, 1)});

    const auto error = viewer.closingError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorMessage::Code::notPaired);
    EXPECT_EQ(error->detail, "This device was removed from this computer's trusted devices. Pair it again to connect.");
    // Lets queued work finish, so that a late promotion would be recorded before the check that
    // there was none.
    settle();
    EXPECT_TRUE(serverEvents->all<HostServer::ViewerConnected>().empty());
    drain();
    EXPECT_EQ(power->holdsHeld(), 0);
}

TEST_F(Greeting, ASecondDeviceReplacesTheCurrentOne) {
    trust(0);
    trust(1);
    startServer();
    const Viewer first = connectTrusted(0);
    const Viewer second = connectTrusted(1);

    const auto error = first.closingError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorMessage::Code::replaced);
    EXPECT_EQ(error->detail, "Another device connected to this computer.");
    ASSERT_TRUE(second.roundTrip(1));
    settle();
    const auto connected = serverEvents->all<HostServer::ViewerConnected>();
    ASSERT_EQ(connected.size(), 2u);
    EXPECT_EQ(connected[1].deviceName, "Viewer 1");
    // A replacement shows up as a second connection with no disconnection in between, so whoever
    // follows these events never sees the host without a Viewer.
    EXPECT_TRUE(serverEvents->all<HostServer::ViewerDisconnected>().empty());
    drain();
    // One hold, not two: the first session's hold does not outlast its replacement.
    EXPECT_EQ(power->holdsHeld(), 1);
}

TEST_F(Greeting, AConnectionThatNeverSaysHelloIsDroppedAfterTenSeconds) {
    trust(0);
    startServer();
    // The deadline starts between these two times; only the test moves the host's time after them.
    const Duration dialed = clock.now();
    const Viewer viewer = dial(0);
    // Anything but a greeting: it is admitted and then ignored.
    viewer.send(Ping{1, 1});
    ASSERT_TRUE(waitLog("Viewer connected"));
    flowing.hold();
    const Duration admitted = clock.now();

    // With a deadline of ten seconds, a dial at 0.100 s and admission seen by 0.130 s, the
    // connection must still be open at 10.099 s and be ended by 10.130 s, wherever between the two
    // times the deadline started.
    advanceTo(dialed + HostServer::helloDeadline - 1ms);
    EXPECT_FALSE(viewer.isClosed());
    advanceTo(admitted + HostServer::helloDeadline);
    // Sending the close needs the host's timers, which run with its time.
    flowing.release();
    ASSERT_TRUE(viewer.waitClosed());
    // The connection ends without a reason being given.
    const auto received = viewer.messages();
    EXPECT_TRUE(std::none_of(received.begin(), received.end(),
                             [](const Message& message) { return std::holds_alternative<ErrorMessage>(message); }));
}

TEST_F(Greeting, AGreetingInTimeIsNotCutOffByTheDeadline) {
    trust(0);
    startServer();
    const Viewer viewer = connectTrusted(0);
    // Past the greeting's deadline, in steps of half the silence allowed, so that the real time
    // each message takes leaves room.
    for (std::uint32_t round = 1; round <= 4; ++round) {
        // Four rounds of 3 s make 12 s, beyond the ten seconds allowed for a greeting, while each
        // ping keeps the silence short.
        advance(3s);
        ASSERT_TRUE(viewer.roundTrip(round));
    }
    EXPECT_FALSE(viewer.isClosed());
}

TEST_F(Greeting, TheFifthPendingConnectionIsRefusedUntilAPlaceFrees) {
    trust(0);
    startServer();
    std::vector<Viewer> waiting;
    for (int i = 0; i < 4; ++i) {
        // All four come from the same device, so the limit counts connections, not devices.
        waiting.push_back(dial(0));
        waiting.back().send(Ping{1, 1});
        // Waits for the running total, so that all four places are taken before the fifth dials.
        ASSERT_TRUE(waitLog("Viewer connected", waiting.size()));
    }

    const Viewer fifth = dial(0);
    ASSERT_TRUE(fifth.waitClosed());
    EXPECT_TRUE(fifth.messages().empty());

    waiting.front().session->cancel();
    // The place is free only once the host has noticed the disconnection, so the next dial waits
    // for its log and queue.
    ASSERT_TRUE(waitLog("Viewer disconnected"));
    settle();
    const Viewer sixth = connectTrusted(0);
    EXPECT_FALSE(sixth.isClosed());
}

}  // namespace
}  // namespace amberglade::testing

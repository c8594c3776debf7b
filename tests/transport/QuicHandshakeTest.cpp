/*
 * Checks who gets through a QUIC handshake, how a listener reports that it cannot start, and which
 * addresses count as loopback. The handshake cases dial a fresh server with one setting changed at
 * a time, then look at both ends: on success the certificates each side saw, on refusal a TLS
 * error at the client and no connection at the server. Callbacks deliver their results from the
 * queues, so the tests collect them under a mutex and poll until they are there. A port in use
 * comes back as an event after start, while unusable credentials throw from the listener's
 * constructor.
 */
#include "QuicTestSupport.h"

#include <boost/asio/ip/udp.hpp>

namespace amberglade::testing {

using namespace amberglade::transport;

namespace {

using quic::QuicError;

quic::Endpoint loopback(std::uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

// One row of the table below: what each end is set up to do, and whether the handshake should then
// go through.
struct HandshakeCase {
    const char* name;
    // What the server's certificate hook returns.
    bool serverAccepts;
    bool clientPinsHost;  // false: the client pins some other certificate
    bool clientPresentsCertificate;
    // The server keeps its default protocol, so a differing name here leaves the two ends without
    // a common one.
    const char* clientProtocol;
    bool succeeds;
};

class QuicHandshakeTest : public QuicTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(QuicHandshakeTest, AcceptsOrRefusesAsBothEndsDecide) {
    const auto& param = GetParam();
    // Declared before the server because its hook uses both by reference: locals are destroyed in
    // reverse order, so the server goes first.
    std::mutex seenMutex;
    std::vector<Bytes> seenByServer;
    TestServer server(serverQueue, hostIdentity(), [&](ByteView leaf) {
        std::lock_guard lock(seenMutex);
        // The bytes are copied because the comparison happens after the hook has returned, when
        // the view may no longer be valid.
        seenByServer.emplace_back(leaf.begin(), leaf.end());
        return param.serverAccepts;
    });

    const Bytes pinned =
        param.clientPinsHost ? hostIdentity().certificateDer : makeTestIdentity("Other").certificateDer;
    // The options start out complete, and the case then takes away the certificate or changes the
    // protocol.
    auto options = pinnedDial(viewerIdentity(), pinned);
    if (!param.clientPresentsCertificate) options.credentials.reset();
    options.transport.applicationProtocol = param.clientProtocol;
    auto client = quic::Connection::dial(loopback(server.port()), std::move(options), clientQueue);
    auto probe = std::make_shared<ConnectionProbe>();
    client->start(probe->handler());

    if (param.succeeds) {
        ASSERT_TRUE(probe->waitReady());
        auto accepted = server.waitConnection();
        ASSERT_NE(accepted, nullptr);
        ASSERT_TRUE(server.probe()->waitReady());
        EXPECT_EQ(accepted->peerCertificate(), viewerIdentity().certificateDer);
        EXPECT_EQ(client->peerCertificate(), hostIdentity().certificateDer);
        std::lock_guard lock(seenMutex);
        // Exactly one entry: the hook was asked once for this handshake, and about the certificate
        // the client presented.
        ASSERT_EQ(seenByServer.size(), 1u);
        EXPECT_EQ(seenByServer.front(), viewerIdentity().certificateDer);
        EXPECT_TRUE(accepted->remoteEndpoint()->isLoopback());
        // The checks below are for refused handshakes, where waiting for an end is right; a
        // connection that succeeded stays open.
        return;
    }
    ASSERT_TRUE(probe->waitEnd());
    EXPECT_FALSE(probe->isReady());
    const auto end = *probe->end();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->kind, QuicError::Kind::tls) << end->what();
    // That something does not happen can only be watched for a while: 200 ms without a connection
    // counts as none, and the count afterwards confirms it.
    EXPECT_EQ(server.waitConnection(std::chrono::milliseconds(200)), nullptr);
    EXPECT_EQ(server.connectionCount(), 0u);
}

// The first case is the baseline. The others each differ from it in one setting besides the
// expected result, so a failing case names the check that broke.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuicHandshakeTest,
    ::testing::Values(HandshakeCase{"BothAccept", true, true, true, "amberglade/1", true},
                      HandshakeCase{"ServerHookRefuses", false, true, true, "amberglade/1", false},
                      HandshakeCase{"ClientPinRefuses", true, false, true, "amberglade/1", false},
                      HandshakeCase{"WrongApplicationProtocol", true, true, true, "amberglade/2", false},
                      HandshakeCase{"ClientWithoutCertificate", true, true, false, "amberglade/1", false}),
    [](const auto& test) { return std::string(test.param.name); });

class QuicListenerTest : public QuicTest {};

TEST_F(QuicListenerTest, PortInUseIsReportedAsFailure) {
    // A plain IPv4 socket on the port is enough to keep a dual-stack listener off it.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The socket has to stay open for the whole test, or
    // the listener could bind the port after all.
    boost::asio::ip::udp::socket holder(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
    const std::uint16_t taken = holder.local_endpoint().port();

    quic::Listener::Options options;
    options.port = taken;
    options.credentials = hostIdentity().credentials;
    quic::Listener listener(std::move(options), serverQueue);
    std::mutex mutex;
    std::vector<quic::Listener::Event> events;
    listener.start([&](quic::Listener::Event event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    });
    // The lock is taken anew for each poll and released in between; holding it across the wait
    // would keep the handler from adding its event.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !events.empty();
    }));
    std::lock_guard lock(mutex);
    // One failure gives one event, with nothing reported before it.
    ASSERT_EQ(events.size(), 1u);
    auto* failed = std::get_if<quic::Listener::Failed>(&events.front());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.kind, QuicError::Kind::addressInUse);
}

// The error has to come from the constructor, so start is not called and no handler is needed.
TEST_F(QuicListenerTest, UnusableCredentialsThrow) {
    quic::Listener::Options options;
    options.credentials = {"not a certificate", "not a key"};
    try {
        quic::Listener listener(std::move(options), serverQueue);
        FAIL() << "expected a QuicError";
    } catch (const QuicError& error) {
        EXPECT_EQ(error.kind, QuicError::Kind::tls);
    }
}

TEST_F(QuicListenerTest, DialsByHostNameAndOverIpv6Loopback) {
    TestServer server(serverQueue, hostIdentity(), [](ByteView) { return true; });
    // One server takes all three, a name as well as literal IPv6 and IPv4 addresses, so it has to
    // listen on both families.
    for (const char* host : {"localhost", "::1", "127.0.0.1"}) {
        auto client = quic::Connection::dial(host, server.port(),
                                             pinnedDial(viewerIdentity(), hostIdentity().certificateDer), clientQueue);
        auto probe = std::make_shared<ConnectionProbe>();
        client->start(probe->handler());
        EXPECT_TRUE(probe->waitReady()) << host;
        auto accepted = server.waitConnection();
        ASSERT_NE(accepted, nullptr) << host;
        EXPECT_TRUE(accepted->remoteEndpoint()->isLoopback()) << host;
        // Ended before the next dial, so the rounds do not overlap.
        client->cancel();
        EXPECT_TRUE(probe->waitEnd());
    }
}

TEST(QuicEndpointTest, LoopbackIncludesMappedAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},        {"127.8.9.10", true},       {"::1", true},           {"::ffff:127.0.0.1", true},
        {"::ffff:127.1.2.3", true}, {"::ffff:10.0.0.1", false}, {"192.168.1.20", false}, {"::", false},
        {"fe80::1", false},
    };
    for (const auto& [text, expected] : cases) {
        const quic::Endpoint endpoint{boost::asio::ip::make_address(text), 47820};
        EXPECT_EQ(endpoint.isLoopback(), expected) << text;
    }
}

}  // namespace
}  // namespace amberglade::testing

/*
 * Checks how a MessageListener takes its port, how it behaves when nothing can be advertised, and
 * which names map to service classes. The listener tests create a listener, give start a handler
 * from ListenerEvents, and judge the outcome by the recorded events, waiting for one event before
 * they read the lists. HeldPort supplies a port that is already occupied. The advertising test
 * fills the fixture's listener and port before it dials a viewer.
 */
#include "MessagingTestSupport.h"

#include "amberglade/protocol/WireProtocol.h"
#include "amberglade/transport/quic/QuicError.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace amberglade::testing {

using namespace amberglade::transport;

namespace {

using namespace std::chrono_literals;

class MessageListenerTest : public MessagingTest {
protected:
    // The listener comes back unstarted, so a test can attach its event handler through start
    // before anything is reported. An absent port and port 0 are passed on as they are, which lets
    // the tests cover both.
    std::shared_ptr<MessageListener> makeListener(std::optional<std::uint16_t> listenPort,
                                                  std::optional<MessageListener::Service> service = std::nullopt) {
        return MessageListener::make(listenPort, hostIdentity(), std::move(service),
                                     MessageSession::defaultServiceClass, serverQueue);
    }
};

// Holds a UDP port of the system's choosing on 127.0.0.1, which a dual-stack wildcard socket can
// then not take. A port of its own, not the default one, so nothing else on this computer decides
// whether it is taken.
class HeldPort {
public:
    // The zeroed address leaves sin_port at 0, which makes bind pick a free port; getsockname then
    // overwrites the address with the chosen one. If socket fails, bind fails on the bad
    // descriptor too, so one exception covers all three calls.
    HeldPort() : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot hold a loopback port");
        port_ = ntohs(address.sin_port);
    }
    // Closing the socket gives the port back, so the object has to live as long as the port must
    // stay taken.
    ~HeldPort() { ::close(socket_); }
    // A copy would close the same descriptor a second time.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int socket_;
    std::uint16_t port_ = 0;
};

TEST_F(MessageListenerTest, ATakenPortIsReportedAsFailed) {
    HeldPort held;
    auto events = std::make_shared<ListenerEvents>();
    auto taken = makeListener(held.port());
    taken->start(events->handler());
    ASSERT_TRUE(events->waitFor<MessageListener::Failed>());
    // The failure has to come instead of readiness, not after it.
    EXPECT_TRUE(events->all<MessageListener::Ready>().empty());
    const auto error = events->all<MessageListener::Failed>().front().error.as<quic::QuicError>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, quic::QuicError::Kind::addressInUse);
    taken->cancel();
}

TEST_F(MessageListenerTest, NoPortOrPortZeroListensOnAFreePort) {
    // Both ways of leaving the choice to the system must end the same way.
    for (const auto requested : {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(0)}) {
        auto events = std::make_shared<ListenerEvents>();
        auto free = makeListener(requested);
        free->start(events->handler());
        ASSERT_TRUE(events->waitFor<MessageListener::Ready>());
        // Ready reports the port actually bound, so even a request for 0 yields a usable number.
        EXPECT_NE(events->all<MessageListener::Ready>().front().port, 0);
        free->cancel();
    }
}

TEST_F(MessageListenerTest, WithoutAnAvahiDaemonTheListenerServesAndLogsOnce) {
    // The tests' private system bus is not running: nothing can be advertised, here or anywhere.
    ASSERT_FALSE(std::filesystem::exists(privateSystemBusSocket()));
    listener = makeListener(
        std::nullopt, MessageListener::Service{"Test Host", std::string(WireProtocol::serviceType), {{"v", "1"}}});
    listener->start(listenerEvents->handler());
    ASSERT_TRUE(listenerEvents->waitFor<MessageListener::Ready>());
    port = listenerEvents->all<MessageListener::Ready>().front().port;
    // A second attempt with different entries, after the one made at start, gives the listener
    // another chance to log the same trouble.
    serverQueue.sync([&] {
        listener->advertise(
            MessageListener::Service{"Test Host", std::string(WireProtocol::serviceType), {{"d", "2"}}});
    });

    auto viewer = dialViewer();
    EXPECT_TRUE(viewer.events->waitFor<MessageSession::Ready>());
    EXPECT_TRUE(listenerEvents->waitFor<MessageListener::Session>());
    // Ready and Session arrive although Advertised never does: serving does not depend on
    // discovery.
    EXPECT_TRUE(listenerEvents->all<MessageListener::Advertised>().empty());
    // Only records of the Discovery category count; two services were offered, yet one record is
    // expected.
    std::size_t logged = 0;
    for (const auto& record : Log::recorded()) logged += record.category == "Discovery" ? 1 : 0;
    EXPECT_EQ(logged, 1u);
}

TEST(ServiceClassTest, OnlyTheExactNamesMapToServiceClasses) {
    // Matching is case-sensitive and has no fallback: "video" maps, while "VIDEO", "Video" and the
    // empty name give nullopt.
    const std::pair<const char*, std::optional<ServiceClass>> cases[] = {
        {"best", ServiceClass::bestEffort},
        {"video", ServiceClass::interactiveVideo},
        {"voice", ServiceClass::interactiveVoice},
        {"signaling", ServiceClass::signaling},
        {"responsive", ServiceClass::responsiveData},
        {"VIDEO", std::nullopt},
        {"Video", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(serviceClassNamed(name), expected) << name;
    EXPECT_EQ(MessageSession::defaultServiceClass, ServiceClass::interactiveVideo);
}

}  // namespace
}  // namespace amberglade::testing

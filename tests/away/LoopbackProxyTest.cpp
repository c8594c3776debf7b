// The loopback proxy between a local UDP endpoint and a connected pair of loopback-only path agents:
// which local senders it lets through on either side, whom it hands the agent's datagrams to, how it
// counts idle time, its close, and a real QUIC session from a Viewer to the listener through two
// proxies and the agents between them.
//
// Except in the end-to-end test, each proxy runs on a runtime without threads on a virtual clock that
// the test thread serves: a datagram a test socket sent is handled by the next `settle()`, so what the
// proxy did with it, idle time included, can be read at once and exactly. The agents run on threads.
#include "Eventually.h"
#include "MessagingTestSupport.h"
#include "amberglade/away/LoopbackProxy.h"
#include "amberglade/connectivity/PathAgent.h"
#include "amberglade/core/VirtualClock.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace amberglade::away {
namespace {

using namespace std::chrono_literals;
using amberglade::testing::eventually;
using connectivity::PathAgent;
using connectivity::PathDescription;
using connectivity::TransportAddress;
using Side = LoopbackProxy::Side;

const Bytes loopbackIPv4{127, 0, 0, 1};
const Bytes otherLoopbackIPv4{127, 0, 0, 2};
// Long enough for any healthy run; the agents are waited for at the end, so it also sets how long.
constexpr Duration connectTimeout = 3s;

std::string addressOf(std::uint16_t port) { return TransportAddress{loopbackIPv4, port}.description(); }

// Datagrams an agent's handler got on the agent's queue, for the test thread. Any thread.
class Inbox {
public:
    void add(const Bytes& datagram) {
        std::lock_guard lock(mutex_);
        datagrams_.push_back(stringOf(datagram));
    }
    std::vector<std::string> datagrams() const {
        std::lock_guard lock(mutex_);
        return datagrams_;
    }
    bool has(const std::string& datagram) const {
        const auto all = datagrams();
        return std::find(all.begin(), all.end(), datagram) != all.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> datagrams_;
};

// A plain non-blocking UDP socket on a loopback address, outside every runtime: the local QUIC
// endpoint as the proxy sees it, or a stranger beside it.
class LocalEndpoint {
public:
    // A datagram's text and its sender's address as text.
    using Received = std::pair<std::string, std::string>;

    explicit LocalEndpoint(const Bytes& ip = loopbackIPv4, std::uint16_t port = 0)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_storage storage{};
        const auto length = TransportAddress{ip, port}.toSocketAddress(storage);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind " + TransportAddress{ip, port}.description());
        }
        socklen_t boundLength = sizeof(storage);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &boundLength);
        address_ = *TransportAddress::fromSocketAddress(reinterpret_cast<sockaddr*>(&storage));
    }
    ~LocalEndpoint() { ::close(fd_); }
    LocalEndpoint(const LocalEndpoint&) = delete;
    LocalEndpoint& operator=(const LocalEndpoint&) = delete;

    const TransportAddress& address() const { return address_; }

    // To 127.0.0.1 and `port`.
    void send(const std::string& text, std::uint16_t port) {
        sockaddr_storage storage{};
        const auto length = TransportAddress{loopbackIPv4, port}.toSocketAddress(storage);
        ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&storage), length);
    }

    // What is waiting now, if anything.
    std::optional<Received> receive() {
        std::string buffer(2048, '\0');
        sockaddr_storage storage{};
        socklen_t length = sizeof(storage);
        const auto count =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&storage), &length);
        if (count < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(count));
        return Received{buffer,
                        TransportAddress::fromSocketAddress(reinterpret_cast<sockaddr*>(&storage))->description()};
    }

private:
    int fd_;
    TransportAddress address_;
};

// The Viewer's path agent (controlling) and the host's (controlled), loopback-only, IPv4, on
// `runtime`. The test thread drives them; `release` must run before the runtime ends.
class AgentPair {
public:
    explicit AgentPair(Runtime& runtime) : queue_("loopback proxy test", runtime) {
        viewer = PathAgent::make(PathAgent::Role::controlling, options(), runtime);
        host = PathAgent::make(PathAgent::Role::controlled, options(), runtime);
    }

    // Both sides open their sockets; a proxy may be put in front of an agent from then on.
    void gather() {
        viewerDescription_ = await(viewer->gather(std::nullopt));
        hostDescription_ = await(host->gather(std::nullopt));
    }

    // The descriptions cross and both agents settle on their direct path.
    bool connect() {
        await(host->setRemote(viewerDescription_));
        auto hostConnecting = spawn(host->connect(viewerDescription_, connectTimeout, std::nullopt));
        auto viewerConnecting = spawn(viewer->connect(hostDescription_, connectTimeout, std::nullopt));
        const auto viewerPath = await(std::move(viewerConnecting));
        const auto hostPath = await(std::move(hostConnecting));
        return viewerPath == PathAgent::Path::direct && hostPath == PathAgent::Path::direct;
    }

    static std::shared_ptr<Inbox> listen(PathAgent& agent) {
        auto inbox = std::make_shared<Inbox>();
        agent.setDatagramHandler([inbox](const Bytes& datagram) { inbox->add(datagram); });
        return inbox;
    }

    // Closes both agents and waits until nothing holds them (their connect time-outs run out).
    void release() {
        if (!viewer) return;
        std::vector<std::weak_ptr<PathAgent>> released{viewer, host};
        viewer->close();
        host->close();
        viewer.reset();
        host.reset();
        EXPECT_TRUE(eventually([&] {
            return std::all_of(released.begin(), released.end(), [](const auto& agent) { return agent.expired(); });
        })) << "something still holds a path agent";
    }

    std::shared_ptr<PathAgent> viewer;
    std::shared_ptr<PathAgent> host;

private:
    static PathAgent::Options options() {
        PathAgent::Options options;
        options.loopbackOnly = true;
        options.families = {connectivity::UdpSocket::Family::ipv4};
        options.nat64 = [](const TransportAddress&) -> std::optional<TransportAddress> { return std::nullopt; };
        return options;
    }

    template <class T>
    std::future<T> spawn(Awaitable<T> task) {
        return boost::asio::co_spawn(queue_.executor(), std::move(task), boost::asio::use_future);
    }
    // A generous limit only keeps a broken run from hanging.
    template <class T>
    T await(std::future<T> future) {
        if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the coroutine never ended");
        return future.get();
    }
    template <class T>
    T await(Awaitable<T> task) {
        return await(spawn(std::move(task)));
    }

    SerialQueue queue_;
    PathDescription viewerDescription_;
    PathDescription hostDescription_;
};

class LoopbackProxyTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Proxies a test left behind have let go of their sockets, whose closing waits on the queue.
        settle();
        agents.release();
    }

    std::shared_ptr<LoopbackProxy> makeProxy(const std::shared_ptr<PathAgent>& agent, Side side) {
        auto proxy = LoopbackProxy::make(agent, side, proxyRuntime);
        settle();
        return proxy;
    }

    // Runs everything the proxy's queue has to do now, the datagrams waiting on its socket included.
    void settle() { proxyRuntime.runUntilIdle(); }

    static std::chrono::milliseconds::rep idleMilliseconds(LoopbackProxy& proxy) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(proxy.idleTime()).count();
    }

    // The next datagram at `endpoint`, serving the proxy's queue meanwhile; none after a generous while.
    std::optional<LocalEndpoint::Received> receiveAt(LocalEndpoint& endpoint) {
        std::optional<LocalEndpoint::Received> received;
        eventually([&] {
            settle();
            received = endpoint.receive();
            return received.has_value();
        });
        return received;
    }

    Runtime agentRuntime{Runtime::Options{2, nullptr}};
    VirtualClock clock;
    Runtime proxyRuntime{Runtime::Options{0, &clock}};
    AgentPair agents{agentRuntime};
};

TEST_F(LoopbackProxyTest, OnTheHostOnlyTheListenersDatagramsGoOnAndRefreshTheIdleTime) {
    agents.gather();
    const auto viewerInbox = AgentPair::listen(*agents.viewer);
    LocalEndpoint listener;
    const auto listenerPort = listener.address().port;
    LocalEndpoint otherPort;
    LocalEndpoint otherAddress(otherLoopbackIPv4, listenerPort);
    const auto proxy = makeProxy(agents.host, Side::server(listenerPort));
    ASSERT_TRUE(agents.connect());

    struct Case {
        const char* sender;
        LocalEndpoint& endpoint;
        bool goesOn;
    };
    const Case cases[] = {
        {"127.0.0.1 on another port", otherPort, false},
        {"127.0.0.2 on the listener's port", otherAddress, false},
        {"the listener", listener, true},
    };
    std::vector<std::string> handedOn;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.sender);
        proxyRuntime.advance(10s);
        const auto idleBefore = idleMilliseconds(*proxy);
        ASSERT_GE(idleBefore, 10'000);
        const std::string datagram = std::string("from ") + testCase.sender;
        testCase.endpoint.send(datagram, proxy->port());
        settle();
        EXPECT_EQ(idleMilliseconds(*proxy), testCase.goesOn ? 0 : idleBefore);
        if (testCase.goesOn) handedOn.push_back(datagram);
    }

    // A datagram the proxy had handed on would have reached the Viewer before this one.
    listener.send("last from the listener", proxy->port());
    settle();
    handedOn.push_back("last from the listener");
    EXPECT_TRUE(eventually([&] { return viewerInbox->has("last from the listener"); }));
    EXPECT_EQ(viewerInbox->datagrams(), handedOn);

    // The Viewer's datagrams reach the listener, from the proxy's port, and nobody else.
    proxyRuntime.advance(10s);
    agents.viewer->send(bytesOf("to the listener"));
    EXPECT_EQ(receiveAt(listener), (LocalEndpoint::Received{"to the listener", addressOf(proxy->port())}));
    EXPECT_EQ(idleMilliseconds(*proxy), 0);
    EXPECT_FALSE(otherPort.receive());
    EXPECT_FALSE(otherAddress.receive());
}

TEST_F(LoopbackProxyTest, OnTheViewerTheAgentsDatagramsFollowTheClientsLatestPort) {
    agents.gather();
    const auto hostInbox = AgentPair::listen(*agents.host);
    const auto proxy = makeProxy(agents.viewer, Side::client());
    ASSERT_TRUE(agents.connect());

    // Before the client has spoken there is nowhere to put the host's datagram, yet the link lives.
    proxyRuntime.advance(10s);
    agents.host->send(bytesOf("before the client spoke"));
    EXPECT_TRUE(eventually([&] {
        settle();
        return idleMilliseconds(*proxy) == 0;
    }));

    LocalEndpoint firstPort;
    LocalEndpoint secondPort;
    LocalEndpoint otherAddress(otherLoopbackIPv4);
    struct Step {
        const char* sender;
        LocalEndpoint& endpoint;
        bool goesOn;
        LocalEndpoint& repliesGoTo;
    };
    const Step steps[] = {
        {"the client", firstPort, true, firstPort},
        {"the client from a new port", secondPort, true, secondPort},
        {"127.0.0.2", otherAddress, false, secondPort},
        {"the client from its first port again", firstPort, true, firstPort},
    };
    std::vector<std::string> handedOn;
    int replies = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.sender);
        const std::string datagram = std::string("from ") + step.sender;
        step.endpoint.send(datagram, proxy->port());
        settle();
        if (step.goesOn) handedOn.push_back(datagram);

        // The first datagram the client's port gets is this reply: the early one was not kept.
        const auto reply = "reply " + std::to_string(++replies);
        agents.host->send(bytesOf(reply));
        EXPECT_EQ(receiveAt(step.repliesGoTo), (LocalEndpoint::Received{reply, addressOf(proxy->port())}));
        for (auto* endpoint : {&firstPort, &secondPort, &otherAddress}) EXPECT_FALSE(endpoint->receive());
    }

    // A datagram the proxy had handed on would have reached the host before this one.
    firstPort.send("last from the client", proxy->port());
    settle();
    handedOn.push_back("last from the client");
    EXPECT_TRUE(eventually([&] { return hostInbox->has("last from the client"); }));
    EXPECT_EQ(hostInbox->datagrams(), handedOn);
}

TEST_F(LoopbackProxyTest, IdleTimeStartsAtZeroAndCountsWhileNothingPasses) {
    for (const auto side : {Side::server(9), Side::client()}) {
        SCOPED_TRACE(side.kind == Side::Kind::server ? "host" : "Viewer");
        const auto agent = PathAgent::make(PathAgent::Role::controlled, {}, agentRuntime);
        const auto proxy = makeProxy(agent, side);
        EXPECT_NE(proxy->port(), 0);
        EXPECT_EQ(idleMilliseconds(*proxy), 0);
        proxyRuntime.advance(61s);
        // Past the away host's limit for a link.
        EXPECT_EQ(idleMilliseconds(*proxy), 61'000);
        proxy->close();
        settle();
    }
}

TEST_F(LoopbackProxyTest, AfterCloseNothingPassesAndTheOwnerAloneKeepsTheProxy) {
    agents.gather();
    const auto hostInbox = AgentPair::listen(*agents.host);
    auto proxy = makeProxy(agents.viewer, Side::client());
    ASSERT_TRUE(agents.connect());
    LocalEndpoint client;
    client.send("before the close", proxy->port());
    settle();
    EXPECT_TRUE(eventually([&] { return hostInbox->has("before the close"); }));
    agents.host->send(bytesOf("reply before the close"));
    EXPECT_EQ(receiveAt(client), (LocalEndpoint::Received{"reply before the close", addressOf(proxy->port())}));

    proxy->close();
    proxy->close();
    settle();

    // Had the client's datagram gone on, it would have come to the host before the marker.
    client.send("after the close", proxy->port());
    settle();
    agents.viewer->send(bytesOf("marker"));
    EXPECT_TRUE(eventually([&] { return hostInbox->has("marker"); }));
    EXPECT_EQ(hostInbox->datagrams(), (std::vector<std::string>{"before the close", "marker"}));

    // The host's datagram still reaches the proxy, which has no socket left to send it with.
    proxyRuntime.advance(10s);
    agents.host->send(bytesOf("reply after the close"));
    EXPECT_TRUE(eventually([&] {
        settle();
        return idleMilliseconds(*proxy) == 0;
    }));
    EXPECT_FALSE(client.receive());

    // The agent's handler does not keep the proxy alive.
    std::weak_ptr<LoopbackProxy> released = proxy;
    proxy.reset();
    EXPECT_TRUE(released.expired());
}

// The listener with the host's identity, the Viewer's identity and their queues come from the
// messaging tests; the agents and the proxies run on the same threads, on real time.
class LoopbackProxyEndToEndTest : public amberglade::testing::MessagingTest {
protected:
    void TearDown() override {
        // Proxies first, then their agents, then the listener and the runtime.
        for (const auto& proxy : proxies) proxy->close();
        proxies.clear();
        agents.release();
        MessagingTest::TearDown();
    }

    AgentPair agents{runtime};
    std::vector<std::shared_ptr<LoopbackProxy>> proxies;
};

TEST_F(LoopbackProxyEndToEndTest, AViewersSessionReachesTheListenerThroughBothProxiesAndTheAgents) {
    using transport::MessageSession;
    ASSERT_NO_FATAL_FAILURE(startListener());
    agents.gather();
    const auto serverProxy = LoopbackProxy::make(agents.host, Side::server(port), runtime);
    const auto clientProxy = LoopbackProxy::make(agents.viewer, Side::client(), runtime);
    proxies = {serverProxy, clientProxy};
    ASSERT_TRUE(agents.connect());

    // The listener sees the server proxy as ::ffff:127.0.0.1; its replies must reach the IPv4 socket.
    amberglade::testing::RecordedSession viewer{
        MessageSession::dial(transport::quic::Endpoint{boost::asio::ip::make_address("127.0.0.1"), clientProxy->port()},
                             viewerIdentity(), std::set<Bytes>{hostIdentity().publicKeyHash()},
                             MessageSession::defaultServiceClass, true, clientQueue),
        std::make_shared<amberglade::testing::SessionEvents>()};
    viewer.session->start(viewer.events->handler());
    ASSERT_TRUE(viewer.events->waitFor<MessageSession::Ready>());
    auto host = nextHostSession();
    ASSERT_TRUE(host.session);

    viewer.session->send(Hello{1, "Viewer"});
    ASSERT_TRUE(amberglade::testing::waitMessages(*host.events, 1));
    EXPECT_EQ(amberglade::testing::messagesOf(*host.events).front(), Message(Hello{1, "Viewer"}));
    host.session->send(Ping{1, 10});
    ASSERT_TRUE(amberglade::testing::waitMessages(*viewer.events, 1));
    EXPECT_EQ(amberglade::testing::messagesOf(*viewer.events).front(), Message(Ping{1, 10}));

    // The host tells the away link by the port its session comes from: the server proxy's.
    EXPECT_EQ(host.session->loopbackPort(), serverProxy->port());
    EXPECT_EQ(host.session->peerKeyHash(), viewerIdentity().publicKeyHash());
    EXPECT_EQ(viewer.session->loopbackPort(), clientProxy->port());
}

}  // namespace
}  // namespace amberglade::away

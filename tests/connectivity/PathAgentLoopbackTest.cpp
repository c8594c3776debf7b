// Path agents on a threaded runtime over real loopback sockets: two agents finding each other, the
// checks as they look on the wire, and a path through coturn's relay.
#include "Eventually.h"
#include "HelperMissing.h"
#include "TurnServer.h"
#include "amberglade/connectivity/Digests.h"
#include "amberglade/connectivity/PathAgent.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace amberglade::connectivity {
namespace {

using namespace std::chrono_literals;
using amberglade::testing::eventually;
using amberglade::testing::TurnServer;
using Path = PathAgent::Path;
using Role = PathAgent::Role;
using Kind = PathDescription::Candidate::Kind;

// Four bytes in network order, so that it can be compared with or put into a TransportAddress's ip
// directly, with no text to parse.
const Bytes loopbackIP{127, 0, 0, 1};
// Long enough for any healthy run; the agents are waited for at the end, so it also sets how long.
constexpr Duration connectTimeout = 3s;

// Datagrams a handler got on the agent's queue, for the test thread. Any thread.
class Inbox {
public:
    void add(const Bytes& datagram) {
        std::lock_guard lock(mutex_);
        datagrams_.push_back(datagram);
    }
    // Returns a copy taken under the lock, so the caller can search or compare it while the
    // agent's queue goes on adding.
    std::vector<Bytes> datagrams() const {
        std::lock_guard lock(mutex_);
        return datagrams_;
    }
    bool has(const Bytes& datagram) const {
        const auto all = datagrams();
        return std::find(all.begin(), all.end(), datagram) != all.end();
    }

private:
    // Mutable because the const readers have to lock it too.
    mutable std::mutex mutex_;
    std::vector<Bytes> datagrams_;
};

// A plain blocking UDP socket on 127.0.0.1, outside every runtime. Receiving gives up after a
// generous while, only so that a broken run fails instead of hanging.
class RawSocket {
public:
    RawSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_storage storage{};
        // Port 0 lets the kernel pick a free one, so sockets of several cases never compete for a
        // fixed port. The port it chose is known only after bind, hence the getsockname that fills
        // address_.
        const auto length = TransportAddress{loopbackIP, 0}.toSocketAddress(storage);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) throw std::runtime_error("bind");
        socklen_t boundLength = sizeof(storage);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &boundLength);
        address_ = *TransportAddress::fromSocketAddress(reinterpret_cast<sockaddr*>(&storage));
        // Ten seconds, well past the 3 s of connectTimeout: an agent that is going to send
        // anything has done so before receive() gives up.
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    ~RawSocket() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
    // the number has gone to another socket.
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    const TransportAddress& address() const { return address_; }

    void send(const Bytes& datagram, const TransportAddress& to) {
        sockaddr_storage storage{};
        const auto length = to.toSocketAddress(storage);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&storage), length);
    }

    // Returns the datagram and its sender, or nothing when the receive time-out passes or the call
    // fails. An empty datagram is no failure: it gives count 0 and comes back as empty bytes.
    std::optional<std::pair<Bytes, TransportAddress>> receive() {
        Bytes buffer(2048);
        sockaddr_storage storage{};
        socklen_t length = sizeof(storage);
        const auto count =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&storage), &length);
        if (count < 0) return std::nullopt;
        // Cuts the buffer to what arrived. The checksum and the signature are computed over the
        // exact bytes, so trailing zeros would spoil both. A datagram longer than 2048 bytes would
        // arrive truncated.
        buffer.resize(static_cast<std::size_t>(count));
        return std::pair(buffer, *TransportAddress::fromSocketAddress(reinterpret_cast<sockaddr*>(&storage)));
    }

private:
    int fd_;
    TransportAddress address_;
};

// Keeps the order of the attributes on the wire, so a comparison with an expected list checks
// order, presence and absence at once.
std::vector<std::uint16_t> typesOf(const StunMessage& message) {
    std::vector<std::uint16_t> types;
    for (const auto& attribute : message.attributes) types.push_back(attribute.type);
    return types;
}

// Recomputes the checksum from the raw bytes instead of relying on the parser. The fingerprint is
// the last attribute: 4 bytes of type and length, then 4 of value, so everything but the last 8
// bytes is covered.
bool hasValidFingerprint(const Bytes& datagram) {
    // 28 is the 20-byte STUN header plus the 8-byte fingerprint. The check also keeps the iterator
    // arithmetic below inside the datagram.
    if (datagram.size() < 28) return false;
    const Bytes covered(datagram.begin(), datagram.end() - 8);
    std::uint32_t stored = 0;
    // Reads the value in network order, most significant byte first: 12 34 56 78 becomes
    // 0x12345678.
    for (auto byte = datagram.end() - 4; byte != datagram.end(); ++byte) stored = (stored << 8) | *byte;
    return (crc32(covered) ^ 0x5354554E) == stored;
}

// Drives coroutines on the runtime's threads from the blocking test thread: spawn() starts one and
// await() blocks for its result. It also keeps a reference to each agent made through makeAgent(),
// so that teardown can close them and see them go.
class PathAgentLoopbackTest : public ::testing::Test {
protected:
    void TearDown() override { releaseAgents(); }

    // Every agent goes before the runtime: closed, and its connect time-out run out.
    void releaseAgents() {
        // Weak references watch the agents without keeping them alive. An agent expires only when
        // its last owner, which may be a coroutine still running, lets go. Shared pointers held by
        // a test must therefore be gone before this is called. With no agents left the wait
        // succeeds at once, so a second call does no harm.
        std::vector<std::weak_ptr<PathAgent>> released;
        for (const auto& agent : agents) {
            agent->close();
            released.push_back(agent);
        }
        agents.clear();
        EXPECT_TRUE(eventually([&] {
            return std::all_of(released.begin(), released.end(), [](const auto& agent) { return agent.expired(); });
        }));
    }

    // Static, because a default argument of makeAgent() calls it and there is no object to call it
    // on there. The nat64 hook answers with no address, so the outcome doesn't depend on the
    // network of the machine.
    static PathAgent::Options loopbackOptions() {
        PathAgent::Options options;
        options.loopbackOnly = true;
        options.families = {UdpSocket::Family::ipv4};
        options.nat64 = [](const TransportAddress&) -> std::optional<TransportAddress> { return std::nullopt; };
        return options;
    }

    std::shared_ptr<PathAgent> makeAgent(Role role, PathAgent::Options options = loopbackOptions()) {
        auto agent = PathAgent::make(role, std::move(options), runtime);
        agents.push_back(agent);
        return agent;
    }

    template <class T>
    std::future<T> spawn(Awaitable<T> task) {
        // The coroutine starts without waiting for anyone to ask for the result, which lets two
        // connects run against each other. Dropping the future neither blocks nor stops the
        // coroutine.
        return boost::asio::co_spawn(testQueue.executor(), std::move(task), boost::asio::use_future);
    }

    // Waits for `task`; a generous limit only keeps a broken run from hanging.
    template <class T>
    T await(Awaitable<T> task) {
        return await(spawn(std::move(task)));
    }
    template <class T>
    T await(std::future<T> future) {
        if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the coroutine never ended");
        // An exception that ended the coroutine is thrown again here, on the test thread, and
        // fails the test.
        return future.get();
    }

    static std::shared_ptr<Inbox> listen(PathAgent& agent) {
        // The handler shares ownership of the inbox, so a datagram that arrives after the test has
        // dropped its own pointer still has somewhere to go.
        auto inbox = std::make_shared<Inbox>();
        agent.setDatagramHandler([inbox](const Bytes& datagram) { inbox->add(datagram); });
        return inbox;
    }

    // Declared first and so destroyed last: the queue runs on it, and the agents have to be gone
    // before it.
    Runtime runtime{Runtime::Options{2, nullptr}};
    SerialQueue testQueue{"path agent test", runtime};
    std::vector<std::shared_ptr<PathAgent>> agents;
};

TEST_F(PathAgentLoopbackTest, TwoAgentsConnectDirectlyAndCarryDatagramsOnlyFromEachOther) {
    const auto viewer = makeAgent(Role::controlling);
    const auto host = makeAgent(Role::controlled);
    const auto viewerDescription = await(viewer->gather(std::nullopt));
    const auto hostDescription = await(host->gather(std::nullopt));
    const auto viewerInbox = listen(*viewer);
    const auto hostInbox = listen(*host);

    // The host knows the viewer's description before either side connects.
    await(host->setRemote(viewerDescription));
    // Both connects have to be under way together, since each agent needs the other to answer.
    // Awaiting the first before spawning the second would leave it without a partner.
    auto hostConnecting = spawn(host->connect(viewerDescription, connectTimeout, std::nullopt));
    auto viewerConnecting = spawn(viewer->connect(hostDescription, connectTimeout, std::nullopt));
    EXPECT_EQ(await(std::move(viewerConnecting)), Path::direct);
    EXPECT_EQ(await(std::move(hostConnecting)), Path::direct);
    EXPECT_EQ(await(viewer->status()).pathDescription, "lo0, IPv4, to its host address");
    EXPECT_EQ(await(host->status()).pathDescription, "lo0, IPv4, to its host address");
    EXPECT_TRUE(await(viewer->status()).report.starts_with("STUN: none; checks: lo0/IPv4\u2192host 1/1 in "));

    // A stranger's datagram on the host's socket comes before the viewer's and is dropped.
    RawSocket stranger;
    stranger.send(bytesOf("from a stranger"), *hostDescription.candidates.front().address());
    viewer->send(bytesOf("to the host"));
    host->send(bytesOf("to the viewer"));
    EXPECT_TRUE(eventually([&] { return hostInbox->has(bytesOf("to the host")); }));
    EXPECT_TRUE(eventually([&] { return viewerInbox->has(bytesOf("to the viewer")); }));
    // Both datagrams went to the same socket, the stranger's first. Once the viewer's has arrived,
    // the stranger's has had its turn, so an exact match proves that it was dropped and is not
    // merely late.
    EXPECT_EQ(hostInbox->datagrams(), std::vector<Bytes>{bytesOf("to the host")});
}

// A bare socket plays the remote side, so the bytes can be examined as sent. Each role gets a
// fresh socket and agent, and the case names the attribute by which that role announces itself.
TEST_F(PathAgentLoopbackTest, ChecksCarryTheirAttributesInOrderSignedWithThePeersPassword) {
    struct Case {
        Role role;
        std::uint16_t controlAttribute;
    };
    const std::string ufrag = "rawUfrag";
    const std::string password = "rawPassword0123456789abc";
    for (const auto& testCase :
         {Case{Role::controlling, StunMessage::iceControlling}, Case{Role::controlled, StunMessage::iceControlled}}) {
        SCOPED_TRACE(testCase.controlAttribute);
        RawSocket peer;
        const auto agent = makeAgent(testCase.role);
        const PathDescription local = await(agent->gather(std::nullopt));
        // The agent learns of the bare socket just as it would of a real peer: by a description
        // with credentials and a single host candidate.
        const PathDescription remote{ufrag, password, {PathDescription::Candidate::make(Kind::host, peer.address())}};
        auto connecting = spawn(agent->connect(remote, connectTimeout, std::nullopt));

        const auto first = peer.receive();
        ASSERT_TRUE(first);
        const auto check = StunMessage::parse(first->first);
        ASSERT_TRUE(check);
        EXPECT_EQ(check->method, StunMessage::binding);
        EXPECT_EQ(check->kind, StunMessage::Kind::request);
        const std::vector<std::uint16_t> plain{StunMessage::username, StunMessage::priority, testCase.controlAttribute,
                                               StunMessage::messageIntegrity, StunMessage::fingerprint};
        EXPECT_EQ(typesOf(*check), plain);
        // The receiver's fragment comes first, then the sender's: "rawUfrag:" followed by the
        // agent's own.
        EXPECT_EQ(check->attribute(StunMessage::username), bytesOf(ufrag + ":" + local.ufrag));
        // The priority the address would have as a peer-reflexive candidate: 0x6E is type
        // preference 110, FFFF the local preference 65535, and the last FF is 256 minus component
        // 1.
        EXPECT_EQ(check->attribute(StunMessage::priority), (Bytes{0x6E, 0xFF, 0xFF, 0xFF}));
        const auto tieBreaker = check->attribute(testCase.controlAttribute);
        ASSERT_TRUE(tieBreaker);
        EXPECT_EQ(tieBreaker->size(), 8u);
        EXPECT_TRUE(StunMessage::isAuthentic(first->first, bytesOf(password)));
        // The counterpart of the line above: without it, a verification that accepts everything
        // would pass too.
        EXPECT_FALSE(StunMessage::isAuthentic(first->first, bytesOf("notThePassword")));
        EXPECT_TRUE(hasValidFingerprint(first->first));

        // The transaction ID ties the answer to its check, and the mapped address tells the agent
        // where its check came from. The answer is signed with the same password as the check, the
        // one of the side that was asked.
        const StunMessage answer{
            StunMessage::binding,
            StunMessage::Kind::success,
            check->transactionID,
            {{StunMessage::xorMappedAddressType, StunMessage::xorAddress(first->second, check->transactionID)}}};
        peer.send(answer.encode(bytesOf(password), true).value(), first->second);

        // The controlling side nominates the answered pair at once; the controlled side never does.
        std::optional<StunMessage> nominating;
        // Checks sent before the answer was handled may still be queued, so the controlling side
        // has up to five datagrams to show a nomination. The controlled side has to send all five,
        // none of them nominating.
        for (int received = 0; received < 5 && !nominating; ++received) {
            const auto next = peer.receive();
            ASSERT_TRUE(next);
            auto message = StunMessage::parse(next->first);
            ASSERT_TRUE(message);
            // The tie-breaker stays the same for the agent's whole life; a new one per check would
            // make role conflicts undecidable.
            EXPECT_EQ(message->attribute(testCase.controlAttribute), tieBreaker);
            if (message->attribute(StunMessage::useCandidate)) nominating = std::move(message);
        }
        if (testCase.role == Role::controlled) {
            EXPECT_FALSE(nominating);
            // Its connect is still running here, and its future is dropped unawaited. Teardown
            // closes the agent and waits for it.
            continue;
        }
        ASSERT_TRUE(nominating);
        EXPECT_EQ(typesOf(*nominating),
                  (std::vector<std::uint16_t>{StunMessage::username, StunMessage::priority, StunMessage::iceControlling,
                                              StunMessage::useCandidate, StunMessage::messageIntegrity,
                                              StunMessage::fingerprint}));
        EXPECT_EQ(await(std::move(connecting)), Path::direct);
    }
}

TEST_F(PathAgentLoopbackTest, APathThroughTheHostsRelayCarriesDatagramsBothWays) {
    if (!TurnServer::isInstalled()) HELPER_MISSING() << "turnserver is not installed";
    std::string whyNot;
    const auto server = TurnServer::start(whyNot);
    ASSERT_TRUE(server) << whyNot;

    auto hostOptions = loopbackOptions();
    // Only the host gets a relay. The viewer reaches it like any other remote address and needs no
    // allocation.
    hostOptions.relay = server->relayServer();
    auto host = makeAgent(Role::controlled, hostOptions);
    auto viewerOptions = loopbackOptions();
    viewerOptions.relayAfter = 200ms;
    auto viewer = makeAgent(Role::controlling, viewerOptions);
    const auto hostDescription = await(host->gather(std::nullopt));
    auto viewerDescription = await(viewer->gather(std::nullopt));
    // The relayed candidate has to be the last one, because it is picked with back() again further
    // down.
    ASSERT_EQ(hostDescription.candidates.back().kind, Kind::relayed);
    const auto hostInbox = listen(*host);
    const auto viewerInbox = listen(*viewer);

    // Addresses no check may go to ask for no permission either.
    const std::vector<std::string> unusable{"224.0.0.1", "0.0.0.0", "255.255.255.255", "192.0.2.1"};
    for (const auto& ip : unusable) viewerDescription.candidates.push_back({Kind::host, ip, 9, 1});
    // The permissions are read before any connect, so the ones found come from setRemote() alone.
    await(host->setRemote(viewerDescription));
    const auto permissions = await(host->snapshot()).relayPermissions;
    // Shows that permissions are being recorded at all; with an empty set the absences checked
    // next would mean nothing.
    EXPECT_TRUE(permissions.contains(viewerDescription.candidates.front().address()->ip));
    for (const auto& ip : unusable) EXPECT_FALSE(permissions.contains(TransportAddress::fromText(ip, 9)->ip)) << ip;

    // The viewer learns only the relayed candidate, so the path has to go through the relay.
    auto relayedOnly = hostDescription;
    // Replaces the candidates but keeps the fragment and password, without which the host would
    // not accept the viewer's checks.
    relayedOnly.candidates = {hostDescription.candidates.back()};
    auto hostConnecting = spawn(host->connect(viewerDescription, connectTimeout, std::nullopt));
    auto viewerConnecting = spawn(viewer->connect(relayedOnly, connectTimeout, std::nullopt));
    EXPECT_EQ(await(std::move(viewerConnecting)), Path::relayed);
    EXPECT_EQ(await(std::move(hostConnecting)), Path::relayed);
    EXPECT_EQ(await(viewer->status()).pathDescription, "lo0, IPv4, to its relay address");
    // The same path seen from its two ends: the viewer sends to a relay address, while the host
    // sends through the allocation it holds.
    EXPECT_EQ(await(host->status()).pathDescription, "through this side's relay allocation");
    EXPECT_TRUE(await(host->status()).report.starts_with("STUN: none; relay: allocated on lo0/IPv4; checks: "));

    viewer->send(bytesOf("through the relay to the host"));
    EXPECT_TRUE(eventually([&] { return hostInbox->has(bytesOf("through the relay to the host")); }));
    host->send(bytesOf("through the relay to the viewer"));
    EXPECT_TRUE(eventually([&] { return viewerInbox->has(bytesOf("through the relay to the viewer")); }));

    // The relay's own transactions end within their time limit once its agent is gone, and with
    // them the agent.
    host.reset();
    // Both locals own their agents, so releaseAgents() would wait in vain if they were still set.
    viewer.reset();
    // Called here and not left to TearDown, which runs after the locals of this body, the TURN
    // server among them, are destroyed. The relay's last transactions thus still have a server to
    // talk to.
    releaseAgents();
}

}  // namespace
}  // namespace amberglade::connectivity

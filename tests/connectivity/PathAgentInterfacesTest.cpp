// Interface enumeration, the route toward a server and gathering on real interfaces, inside network
// namespaces the test makes: the agent's side with veth ends of every kind, and a far side holding
// their peers and a scripted TURN server.
#include "AgentSnapshot.h"
#include "ChildProcess.h"
#include "HelperMissing.h"
#include "amberglade/connectivity/PathAgent.h"
#include "amberglade/core/VirtualClock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable. runQuietly() passes it on, so child
// processes get the test's own environment.
extern char** environ;

namespace amberglade::connectivity {

// Readable failures: name, index, cellular flag and addresses.
void PrintTo(const PathAgent::Interface& interface, std::ostream* out) {
    *out << interface.name << " #" << interface.index << (interface.isCellular ? " cellular" : "") << " {";
    // ipText() gives the address without a port, so the 0 is just a filler needed to build a
    // TransportAddress.
    for (const auto& address : interface.addresses) *out << " " << TransportAddress{address, 0}.ipText();
    *out << " }";
}

namespace {

using namespace std::chrono_literals;
using Candidate = PathDescription::Candidate;
using Family = UdpSocket::Family;
using ::testing::UnorderedElementsAreArray;

// Blocks until the child has ended. The result is true for a normal exit with status 0; a child
// that could not be started, was killed by a signal or exited with another status gives false.
bool runQuietly(const std::vector<std::string>& arguments) {
    const pid_t pid = amberglade::testing::spawnQuietly(arguments, environ);
    if (pid < 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Turns an address literal into its raw bytes. The parse result is dereferenced unchecked, so the
// text must be a valid IPv4 or IPv6 address.
Bytes ip(const std::string& text) { return TransportAddress::fromText(text, 0)->ip; }

// A named network namespace of the test's own; deleted when the object goes.
class NetworkNamespace {
public:
    explicit NetworkNamespace(std::string name) : name_(std::move(name)) {
        // An empty name marks failure. If a namespace of that name already exists, the command
        // fails and the name is cleared, so the destructor does not delete a namespace this object
        // did not create.
        if (!runQuietly({"ip", "netns", "add", name_})) name_.clear();
    }
    ~NetworkNamespace() {
        if (!name_.empty()) runQuietly({"ip", "netns", "del", name_});
    }
    // A copy would carry the same name and delete the namespace while the other object still uses
    // it.
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool exists() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    // `ip` with these arguments, run inside the namespace.
    bool ip(std::vector<std::string> arguments) const {
        // The -n option makes the ip tool work in the named namespace while the calling thread
        // stays where it is. Inside this class the method hides the free function ip() above.
        arguments.insert(arguments.begin(), {"ip", "-n", name_});
        return runQuietly(arguments);
    }
    // Moves the calling thread in; sockets it opens meanwhile stay in the namespace for good.
    bool enter() const { return enterNamespaceAt("/var/run/netns/" + name_); }

    // setns() moves the calling thread alone, so this works for the fixture because its runtime
    // has no threads of its own. CLONE_NEWNET makes the call fail if the file is not a network
    // namespace. The descriptor is needed only for the call and is closed either way.
    static bool enterNamespaceAt(const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return entered;
    }

private:
    std::string name_;
};

// The agent's side (this thread, while the test runs):
//   agv0  10.77.1.2/24, 2001:db8:1::2/64, 2001:db8:1::3/64, default route via 10.77.1.1
//   agv1  10.77.2.2/24, 2001:db8:2::2/64, route to 198.51.100.0/24 via 10.77.2.1; the TURN server
//         at 10.77.2.1 sits behind it
//   wwan0 10.77.5.2/24 (a mobile broadband name), only a link-local IPv6 address
//   agl0  169.254.5.5/16 and the automatic fe80:: address: link-local only
//   agnc  10.77.3.2/24, up but its peer is down: no carrier
//   agdn  10.77.4.2/24, down
// Each is one end of a veth pair whose other end is on the far side.
class PathAgentInterfacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || !runQuietly({"ip", "-V"})) HELPER_MISSING() << "network namespaces cannot be made here";
        // The process ID keeps test processes running side by side apart. The remainder limits it
        // to five digits: process 1234567 gets agpn34567 and agpf34567.
        const std::string suffix = std::to_string(getpid() % 100000);
        near_.emplace("agpn" + suffix);
        far_.emplace("agpf" + suffix);
        if (!near_->exists() || !far_->exists()) HELPER_MISSING() << "network namespaces cannot be made here";
        if (!buildNetwork()) HELPER_MISSING() << "the namespaces' veth pairs cannot be made";

        // Opened before the first enter(), while the thread is still in its starting namespace;
        // TearDown() needs this descriptor to find the way back.
        original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(original_, 0);
        // A socket belongs to the namespace its thread was in when it was opened. The thread
        // therefore visits the far side just to open the server socket, then moves to the near
        // side, where it stays for the test. Swapping the two steps would put the server on the
        // agent's side of the veth pairs.
        ASSERT_TRUE(far_->enter());
        serverSocket_ = UdpSocket::make(Family::ipv4, 0, false, 0, serverQueue_);
        ASSERT_TRUE(near_->enter());
        serverSocket_->setOnDatagram(
            [this](const Bytes& datagram, const TransportAddress& from) { answerTurnRequest(datagram, from); });
    }

    void TearDown() override {
        for (const auto& agent : agents_) agent->close();
        // Lets the releases and every other transaction run out before the queues go.
        runtime_.advance(10s);
        agents_.clear();
        // SetUp() can end before the socket is made, so it may be null here.
        if (serverSocket_) serverSocket_->close();
        serverSocket_.reset();
        runtime_.runUntilIdle();
        if (original_ >= 0) {
            // The thread leaves before the namespaces are deleted below: deleting a name does not
            // end a namespace that a thread is still in, and the veth pairs would live on with it.
            EXPECT_EQ(setns(original_, CLONE_NEWNET), 0);
            close(original_);
        }
        far_.reset();
        near_.reset();
    }

    bool buildNetwork() const {
        const std::string far = far_->name();
        // Creates both ends in one command and places the peer directly in the far namespace,
        // which therefore has to exist already.
        const auto pair = [&](const std::string& end, const std::string& peer) {
            return near_->ip({"link", "add", end, "type", "veth", "peer", "name", peer, "netns", far});
        };
        // Without nodad, a new IPv6 address stays tentative while the kernel looks for duplicates,
        // and a socket cannot be bound to it until that ends.
        const auto address = [&](const std::string& end, const std::string& cidr) {
            return near_->ip({"addr", "add", cidr, "dev", end, "nodad"});
        };
        const auto up = [](const NetworkNamespace& space, const std::string& end) {
            return space.ip({"link", "set", end, "up"});
        };
        // The chain stops at the first command that fails, and its order matters: pairs, then
        // addresses, then links up, then routes, because a gateway must be reachable through an
        // interface that is up. Two omissions are deliberate parts of the layout: agp4 is not
        // brought up, which leaves agnc without a carrier, and agdn itself is not brought up
        // although its peer agp5 is.
        return near_->ip({"link", "set", "lo", "up"}) && pair("agv0", "agp0") && pair("agv1", "agp1") &&
               pair("wwan0", "agp2") && pair("agl0", "agp3") && pair("agnc", "agp4") && pair("agdn", "agp5") &&
               address("agv0", "10.77.1.2/24") && address("agv0", "2001:db8:1::2/64") &&
               address("agv0", "2001:db8:1::3/64") && address("agv1", "10.77.2.2/24") &&
               address("agv1", "2001:db8:2::2/64") && address("wwan0", "10.77.5.2/24") &&
               address("agl0", "169.254.5.5/16") && address("agnc", "10.77.3.2/24") &&
               address("agdn", "10.77.4.2/24") && up(*near_, "agv0") && up(*near_, "agv1") && up(*near_, "wwan0") &&
               up(*near_, "agl0") && up(*near_, "agnc") && up(*far_, "agp0") && up(*far_, "agp1") &&
               up(*far_, "agp2") && up(*far_, "agp3") && up(*far_, "agp5") &&
               far_->ip({"addr", "add", "10.77.2.1/24", "dev", "agp1"}) &&
               near_->ip({"route", "add", "default", "via", "10.77.1.1", "dev", "agv0"}) &&
               near_->ip({"route", "add", "198.51.100.0/24", "via", "10.77.2.1", "dev", "agv1"});
    }

    // The scripted TURN server: answers an Allocate as `allocateAnswer` says and notes the sender.
    void answerTurnRequest(const Bytes& datagram, const TransportAddress& from) {
        const auto request = StunMessage::parse(datagram);
        // Other datagrams, including requests with another method, get no reply, so a transaction
        // waiting for one has to time out in virtual time.
        if (!request || request->kind != StunMessage::Kind::request || request->method != StunMessage::allocate) return;
        // Noted before the answer is chosen, so refused requests count as well. A repeated request
        // would add a second entry.
        allocateSenders.push_back(from);
        StunMessage response{StunMessage::allocate, StunMessage::Kind::success, request->transactionID, {}};
        if (allocateAnswer) {
            response.attributes.push_back(
                {StunMessage::xorRelayedAddress, StunMessage::xorAddress(*allocateAnswer, request->transactionID)});
        } else {
            response.kind = StunMessage::Kind::error;
            // The code is split into 4 and 3, which makes 403, followed by the reason phrase. The
            // refused case of the relay test expects this 403 in the agent's status.
            response.attributes.push_back(
                {StunMessage::errorCodeType, {0, 0, 4, 3, 'F', 'o', 'r', 'b', 'i', 'd', 'd', 'e', 'n'}});
        }
        serverSocket_->send(*response.encode(std::nullopt, true), from);
    }

    // The address is the one buildNetwork() gives agp1; the port is known only once the server
    // socket is open.
    TransportAddress turnServerAddress() const { return {ip("10.77.2.1"), serverSocket_->port()}; }

    std::shared_ptr<PathAgent> makeAgent(PathAgent::Role role, PathAgent::Options options) {
        agents_.push_back(PathAgent::make(role, std::move(options), runtime_));
        return agents_.back();
    }

    // Sets no interface list, unlike the loopback harness, so the agent works with the interfaces
    // of the namespace the thread is in. The order of the families shows up in the order of the
    // sockets.
    static PathAgent::Options realInterfaceOptions(std::vector<Family> families) {
        PathAgent::Options options;
        options.families = std::move(families);
        // Never the machine's resolver.
        options.nat64 = [](const TransportAddress&) -> std::optional<TransportAddress> { return std::nullopt; };
        return options;
    }

    PathDescription gatherNow(const std::shared_ptr<PathAgent>& agent,
                              std::optional<std::set<std::string>> allowed = std::nullopt) {
        bool ended = false;
        std::exception_ptr failure;
        PathDescription description;
        // The completion handler writes to this function's locals by reference, so the gathering
        // has to end within the advance below, before they go out of scope.
        boost::asio::co_spawn(serverQueue_.executor(), agent->gather(std::move(allowed)),
                              [&](std::exception_ptr error, PathDescription gathered) {
                                  ended = true;
                                  failure = error;
                                  description = std::move(gathered);
                              });
        // Five seconds of virtual time, in which the whole gathering has to finish, including the
        // relay's answer or refusal.
        runtime_.advance(5s);
        EXPECT_TRUE(ended);
        EXPECT_FALSE(failure);
        return description;
    }

    PathAgent::Snapshot snapshot(const std::shared_ptr<PathAgent>& agent) {
        return testing::snapshot(runtime_, serverQueue_, agent);
    }

    // Labels have the form interface/family, such as agv0/IPv4, and keep the agent's own socket
    // order, which the tests compare exactly.
    std::vector<std::string> labelsOf(const std::shared_ptr<PathAgent>& agent) {
        std::vector<std::string> labels;
        for (const auto& socket : snapshot(agent).sockets) labels.push_back(socket.label);
        return labels;
    }

    // Without threads: everything runs on the test's thread, inside the agent's namespace.
    VirtualClock clock_;
    // Declared after the clock it points to and before the queue that runs on it, so destruction
    // in reverse order takes the queue first and the clock last.
    Runtime runtime_{Runtime::Options{0, &clock_}};
    SerialQueue serverQueue_{"test.turn", runtime_};
    // The relayed address to grant; while empty, the server refuses with 403.
    std::optional<TransportAddress> allocateAnswer;
    std::vector<TransportAddress> allocateSenders;

private:
    // Optional so that SetUp() can pick the names and TearDown() can delete the namespaces at a
    // chosen moment, after the thread has left them.
    std::optional<NetworkNamespace> near_;
    std::optional<NetworkNamespace> far_;
    // Stays at -1 when SetUp() ends before changing namespace, and TearDown() then has nothing to
    // restore.
    int original_ = -1;
    std::shared_ptr<UdpSocket> serverSocket_;
    std::vector<std::shared_ptr<PathAgent>> agents_;
};

TEST_F(PathAgentInterfacesTest, CurrentInterfacesListsOnlyUsableOnesWithGlobalAddresses) {
    // if_nametoindex() looks in the calling thread's namespace, so the expected indexes are those
    // of the near side.
    const auto interface = [](const char* name, std::vector<Bytes> addresses, bool cellular) {
        return PathAgent::Interface{name, if_nametoindex(name), cellular, std::move(addresses)};
    };
    // Three of the layout's interfaces must be missing: agl0 has only link-local addresses, agnc
    // has no carrier and agdn is down.
    const auto ipv4 = PathAgent::currentInterfaces(Family::ipv4, false);
    EXPECT_EQ(ipv4, (std::vector<PathAgent::Interface>{interface("agv0", {ip("10.77.1.2")}, false),
                                                       interface("agv1", {ip("10.77.2.2")}, false),
                                                       interface("wwan0", {ip("10.77.5.2")}, true)}));

    const auto ipv6 = PathAgent::currentInterfaces(Family::ipv6, false);
    // Stops the test here on a wrong count, as the lines below index both entries. wwan0 drops out
    // for IPv6 because its only address there is link-local.
    ASSERT_EQ(ipv6.size(), 2u);
    EXPECT_EQ(ipv6[0].name, "agv0");
    EXPECT_EQ(ipv6[0].index, if_nametoindex("agv0"));
    // Compared without regard to order, so the test does not depend on how the system lists two
    // addresses of one interface.
    EXPECT_THAT(ipv6[0].addresses, UnorderedElementsAreArray({ip("2001:db8:1::2"), ip("2001:db8:1::3")}));
    EXPECT_EQ(ipv6[1], interface("agv1", {ip("2001:db8:2::2")}, false));
}

TEST_F(PathAgentInterfacesTest, InterfaceNameIsTheOneTheRouteLeavesBy) {
    const struct {
        const char* destination;
        std::optional<std::string> name;
    } cases[] = {
        {"10.77.2.1", "agv1"},             // on agv1's own network
        {"198.51.100.7", "agv1"},          // a route through agv1's network
        {"203.0.113.9", "agv0"},           // the default route
        {"2001:db8:1::99", "agv0"},        // on agv0's IPv6 network
        {"2001:db8:99::1", std::nullopt},  // no IPv6 route
        {"127.0.0.1", std::nullopt},       // loopback is never a usable interface
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.destination);
        EXPECT_EQ(PathAgent::interfaceName(*TransportAddress::fromText(testCase.destination, 3478)), testCase.name);
    }
}

TEST_F(PathAgentInterfacesTest, GatheringOpensOneSocketPerInterfaceAndFamily) {
    const auto agent = makeAgent(PathAgent::Role::controlling, realInterfaceOptions({Family::ipv4, Family::ipv6}));

    const auto description = gatherNow(agent);

    // Sockets come family by family, and by interface within each. It is an assertion because the
    // fixed positions 3 and 4 used below rely on this order.
    ASSERT_EQ(labelsOf(agent),
              (std::vector<std::string>{"agv0/IPv4", "agv1/IPv4", "wwan0/IPv4", "agv0/IPv6", "agv1/IPv6"}));
    const auto sockets = snapshot(agent).sockets;
    for (const auto& socket : sockets) {
        EXPECT_EQ(socket.boundInterface, if_nametoindex(socket.interface.c_str())) << socket.interface;
        EXPECT_EQ(socket.isCellular, socket.interface == "wwan0") << socket.interface;
    }
    // agv0's two IPv6 addresses share its one IPv6 socket.
    ASSERT_EQ(description.candidates.size(), 6u);
    const std::uint16_t agv0IPv6Port = sockets[3].port;
    // Five sockets give six candidates: positions 0 to 2 are the IPv4 ones, 3 and 4 are agv0's two
    // IPv6 addresses, and 5 is agv1's. The end of the range, 5, is exclusive.
    const std::vector<Candidate> agv0IPv6(description.candidates.begin() + 3, description.candidates.begin() + 5);
    EXPECT_THAT(agv0IPv6, UnorderedElementsAreArray({
                              Candidate{Candidate::Kind::host, "2001:db8:1::2", agv0IPv6Port, 0x7EFFFFFF},
                              Candidate{Candidate::Kind::host, "2001:db8:1::3", agv0IPv6Port, 0x7EFFFFFF},
                          }));
    EXPECT_EQ(description.candidates[5],
              (Candidate{Candidate::Kind::host, "2001:db8:2::2", sockets[4].port, 0x7EFFFFFF}));
}

// The allowed set is applied to each family separately. With wwan0 alone, IPv4 keeps just that
// interface, but IPv6 has no usable wwan0 and so takes agv0 and agv1. In the last case none of the
// names is usable in either family, so both use all their interfaces.
TEST_F(PathAgentInterfacesTest, AllowedInterfacesFallBackToAllInAFamilyWhereNoneIsPresent) {
    const struct {
        std::set<std::string> allowed;
        std::vector<std::string> labels;
    } cases[] = {
        {{"wwan0"}, {"wwan0/IPv4", "agv0/IPv6", "agv1/IPv6"}},
        {{"agv1"}, {"agv1/IPv4", "agv1/IPv6"}},
        {{"agv0", "wwan0"}, {"agv0/IPv4", "wwan0/IPv4", "agv0/IPv6"}},
        {{"agdn", "agnc", "agl0"}, {"agv0/IPv4", "agv1/IPv4", "wwan0/IPv4", "agv0/IPv6", "agv1/IPv6"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(::testing::PrintToString(testCase.allowed));
        // Each case gets a new agent; the earlier ones stay open until TearDown() closes them.
        const auto agent = makeAgent(PathAgent::Role::controlling, realInterfaceOptions({Family::ipv4, Family::ipv6}));
        gatherNow(agent, testCase.allowed);
        EXPECT_EQ(labelsOf(agent), testCase.labels);
    }
}

TEST_F(PathAgentInterfacesTest, RelayIsAllocatedOnTheSocketOfTheRouteToTheServer) {
    const TransportAddress relayed{ip("10.77.2.1"), 49152};
    const struct {
        const char* name;
        std::optional<TransportAddress> answer;
        std::string status;
        std::optional<Candidate> relayedCandidate;
    } cases[] = {
        {"allocated", relayed, "allocated on agv1/IPv4",
         Candidate{Candidate::Kind::relayed, "10.77.2.1", 49152, 16776959}},
        {"refused", std::nullopt, "failed on agv1/IPv4: refused(Optional(403))", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        allocateAnswer = testCase.answer;
        // Senders pile up across cases, so without this the second case would count the first
        // one's request too.
        allocateSenders.clear();
        auto options = realInterfaceOptions({Family::ipv4});
        options.relay = RelayServer{turnServerAddress(), "user", "password"};
        const auto agent = makeAgent(PathAgent::Role::controlled, options);

        const auto description = gatherNow(agent);

        EXPECT_EQ(snapshot(agent).relayStatus, testCase.status);
        // agv0 is the first IPv4 socket; the route to the server leaves by agv1.
        ASSERT_EQ(allocateSenders.size(), 1u);
        EXPECT_EQ(allocateSenders[0].ip, ip("10.77.2.2"));
        // Three host candidates, from agv0, agv1 and wwan0, plus the relayed one when the server
        // grants it. A refusal leaves the host candidates in place.
        ASSERT_EQ(description.candidates.size(), testCase.relayedCandidate ? 4u : 3u);
        if (testCase.relayedCandidate) {
            EXPECT_EQ(description.candidates.back(), *testCase.relayedCandidate);
        }
        // Also covers the refused case, where the last candidate must not be a relayed one.
        const bool endsRelayed = description.candidates.back().kind == Candidate::Kind::relayed;
        EXPECT_EQ(endsRelayed, testCase.relayedCandidate.has_value());
    }
}

// The server has an IPv6 address but the agent opens only IPv4 sockets, so none could reach it.
// The relay then counts as not asked for, rather than as failed, and the three IPv4 host
// candidates are still gathered.
TEST_F(PathAgentInterfacesTest, RelayServerOfAFamilyWithoutSocketsIsNotAskedFor) {
    auto options = realInterfaceOptions({Family::ipv4});
    options.relay = RelayServer{{ip("2001:db8:2::1"), 3478}, "user", "password"};
    const auto agent = makeAgent(PathAgent::Role::controlled, options);

    const auto description = gatherNow(agent);

    EXPECT_EQ(snapshot(agent).relayStatus, "none asked for");
    EXPECT_FALSE(snapshot(agent).relayedAddress);
    EXPECT_EQ(description.candidates.size(), 3u);
}

}  // namespace
}  // namespace amberglade::connectivity

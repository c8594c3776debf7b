// PathAgent gathering on loopback: host sockets, the STUN batch against a scripted server in virtual
// time, NAT64 queries through an injected translator, and the relay step against coturn.
#include "AgentSnapshot.h"
#include "CoroutineOutcome.h"
#include "Eventually.h"
#include "HelperMissing.h"
#include "TurnServer.h"
#include "amberglade/connectivity/PathAgent.h"
#include "amberglade/core/VirtualClock.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace amberglade::connectivity {
namespace {

using namespace std::chrono_literals;
using Candidate = PathDescription::Candidate;
using Role = PathAgent::Role;
using amberglade::testing::eventually;
using amberglade::testing::TurnServer;

// Raw address bytes in network order, the form TransportAddress and the injected interfaces take.
// IPv6 loopback is fifteen zero bytes and a one, which prints as ::1.
const Bytes loopbackIPv4{127, 0, 0, 1};
const Bytes loopbackIPv6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Public addresses a scripted server claims; only ever written into answers, never sent to.
const TransportAddress publicIPv4{{127, 0, 0, 77}, 40000};
// Differs from publicIPv4 in both address and port, so a test that expects two server reflexive
// candidates can tell them apart.
const TransportAddress otherPublicIPv4{{127, 0, 0, 78}, 40001};
// The same IP as loopbackIPv6, so only the port sets it apart from an address that one of the
// agent's own IPv6 sockets could have.
const TransportAddress publicIPv6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40002};

// ICE packs a priority as type preference in the top byte, local preference in the next two and
// 256 minus the component in the last. Here that is 0x7E (126), 0xFFFE and 0xFF.
constexpr std::uint32_t hostIPv4Priority = 0x7EFFFEFF;
// One step of local preference above the IPv4 value (0xFFFF against 0xFFFE), so an IPv6 host
// candidate outranks an IPv4 one of the same type.
constexpr std::uint32_t hostIPv6Priority = 0x7EFFFFFF;
// In hex this is 0x64FFFEFF: type preference 100 over the same low three bytes as the IPv4 host
// priority, which puts it below every host candidate.
constexpr std::uint32_t serverReflexiveIPv4Priority = 1694498559;
// In hex this is 0x00FFFEFF: type preference 0, so a relayed candidate ranks below the other kinds
// used here.
constexpr std::uint32_t relayedIPv4Priority = 16776959;

// How a gathering started by the test ended, once it has.
struct Gathered {
    // Stays false while the gathering is still running. Check it before the error text, since an
    // unfinished gathering has no error either.
    bool ended = false;
    Duration endedAt{};
    std::exception_ptr error;
    PathDescription description;

    // Empty text stands for success; a failure gives the name the tests compare with, such as
    // "noPath".
    std::string errorText() const { return testing::errorTextOf(error); }
};

// A STUN server on a loopback address that answers Binding requests as the test scripts it and notes
// when each request arrived and from where. Lives on the test's queue.
class ScriptedStunServer {
public:
    // One entry for each Binding request received, resends included, whether or not the script
    // answered it.
    struct Request {
        Duration at;
        TransportAddress from;
        Bytes transactionID;
    };
    // Left alone, the fields mean an immediate success response. Without `mapped` the response
    // carries no address, which is how the error cases are sent.
    struct Answer {
        Duration delay{};
        StunMessage::Kind kind = StunMessage::Kind::success;
        std::optional<TransportAddress> mapped;
    };
    // The answer a request gets, if any. `sender` numbers the addresses in the order they first wrote
    // from 0 (an agent queries from its sockets in their order); `copy` counts the arrivals of the
    // request's transaction from 0.
    using Script = std::function<std::optional<Answer>(const TransportAddress& from, int sender, int copy)>;

    // The datagram handler holds a bare `this`, so the object must stay where it was built. The
    // fixture therefore keeps servers behind unique_ptr.
    ScriptedStunServer(SerialQueue& queue, UdpSocket::Family family, Script script)
        : queue_(queue), script_(std::move(script)), socket_(UdpSocket::make(family, 0, true, 0, queue)) {
        socket_->setOnDatagram(
            [this](const Bytes& datagram, const TransportAddress& from) { receive(datagram, from); });
    }
    ~ScriptedStunServer() { socket_->close(); }

    // Reads the port back from the bound socket, so tests pass on whatever port it got instead of
    // choosing one.
    TransportAddress address() const {
        return {socket_->family() == UdpSocket::Family::ipv4 ? loopbackIPv4 : loopbackIPv6, socket_->port()};
    }
    const std::vector<Request>& requests() const { return requests_; }
    // When requests from `port` arrived, measured from `start`.
    std::vector<Duration> arrivals(std::uint16_t port, Duration start) const {
        std::vector<Duration> times;
        for (const auto& request : requests_) {
            if (request.from.port == port) times.push_back(request.at - start);
        }
        return times;
    }

private:
    void receive(const Bytes& datagram, const TransportAddress& from) {
        const auto request = StunMessage::parse(datagram);
        // Anything but a well-formed Binding request is dropped before it is recorded, so
        // requests() counts queries alone.
        if (!request || request->kind != StunMessage::Kind::request || request->method != StunMessage::binding) return;
        // Counted before this request is stored, so the first arrival of a transaction is copy 0
        // and its first resend is copy 1.
        const auto copy = std::count_if(requests_.begin(), requests_.end(), [&](const Request& earlier) {
            return earlier.transactionID == request->transactionID;
        });
        // Rebuilds the distinct senders in order of first arrival. A new sender is not found, and
        // the distance to end() then equals the number already known, which is the next free
        // number. With en0 already seen, a first request from en1 gets 1.
        std::vector<TransportAddress> senders;
        for (const auto& earlier : requests_) {
            if (std::find(senders.begin(), senders.end(), earlier.from) == senders.end())
                senders.push_back(earlier.from);
        }
        const auto sender = std::find(senders.begin(), senders.end(), from) - senders.begin();
        // Stored ahead of the script call, so a request that the script leaves unanswered still
        // shows up in arrivals(). The time comes from the queue's clock, which is virtual, so
        // tests can compare it exactly.
        requests_.push_back({queue_.clock().now(), from, request->transactionID});
        const auto answer = script_(from, static_cast<int>(sender), static_cast<int>(copy));
        if (!answer) return;
        StunMessage response{StunMessage::binding, answer->kind, request->transactionID, {}};
        if (answer->mapped) {
            // The address is XORed with the transaction ID of the request, so the response has to
            // be built from that same ID or the agent would decode a different address.
            response.attributes.push_back(
                {StunMessage::xorMappedAddressType, StunMessage::xorAddress(*answer->mapped, request->transactionID)});
        }
        if (answer->kind == StunMessage::Kind::error) {
            // An ERROR-CODE value is two reserved bytes, the hundreds digit, the remainder and
            // then the reason text: 4 and 0 make 400, with the reason "Bad".
            response.attributes.push_back({StunMessage::errorCodeType, {0, 0, 4, 0, 'B', 'a', 'd'}});
        }
        const Bytes bytes = *response.encode(std::nullopt, true);
        // Captures copies and shares ownership of the socket, never `this`, because a delayed
        // reply runs after receive() has returned and its reference arguments are gone.
        const auto reply = [socket = socket_, bytes, from] { socket->send(bytes, from); };
        // An immediate answer goes out within the handler, so it needs no movement of the virtual
        // clock. A delayed one waits until the test advances time that far.
        if (answer->delay == Duration::zero()) {
            reply();
        } else {
            queue_.asyncAfter(answer->delay, reply);
        }
    }

    // A reference, so the queue must outlive the server. The fixture clears its servers before its
    // queue is destroyed.
    SerialQueue& queue_;
    Script script_;
    std::shared_ptr<UdpSocket> socket_;
    std::vector<Request> requests_;
};

// Base options for the tests here: loopback sockets only, no STUN server, no relay and a NAT64
// translator that declines every address. Each test adds just the part it exercises.
PathAgent::Options loopbackOptions() {
    PathAgent::Options options;
    options.loopbackOnly = true;
    // Never the machine's resolver.
    options.nat64 = [](const TransportAddress&) -> std::optional<TransportAddress> { return std::nullopt; };
    return options;
}

// Two IPv4 interfaces, both on the loopback address, and no IPv6 one.
PathAgent::Options twoInterfaceOptions() {
    auto options = loopbackOptions();
    // Replaces the lo0 sockets with named ones. Both entries hold the same address, so the two
    // sockets are told apart by label and port, and having no IPv6 entry keeps the expected lists
    // to two sockets.
    options.interfaces = [](UdpSocket::Family family) {
        if (family == UdpSocket::Family::ipv6) return std::vector<PathAgent::Interface>{};
        return std::vector<PathAgent::Interface>{{"en0", 0, false, {loopbackIPv4}}, {"en1", 0, false, {loopbackIPv4}}};
    };
    return options;
}

// Keeps the snapshot's socket order, which the tests rely on when they index sockets[0] and
// sockets[1].
std::vector<std::string> labelsOf(const PathAgent::Snapshot& seen) {
    std::vector<std::string> labels;
    for (const auto& socket : seen.sockets) labels.push_back(socket.label);
    return labels;
}

// Filters without reordering, so a comparison with an expected list also checks the order in which
// the candidates were announced.
std::vector<Candidate> candidatesOfKind(const PathDescription& description, Candidate::Kind kind) {
    std::vector<Candidate> found;
    for (const auto& candidate : description.candidates) {
        if (candidate.kind == kind) found.push_back(candidate);
    }
    return found;
}

// Whether a UDP socket of this process's network namespace is bound to `address` (as the kernel's
// table writes it) and `port`.
bool isBoundLocally(const std::string& table, const std::string& address, std::uint16_t port) {
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%s:%04X", address.c_str(), port);
    std::ifstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        // The spaces on both sides make the match cover a whole column. A table that cannot be
        // opened yields no lines and so reports the port as not bound.
        if (line.find(std::string(" ") + wanted + " ") != std::string::npos) return true;
    }
    return false;
}

// Checks the exact length and that each character is one of the 64 that ICE allows in a ufrag or
// password. The length test is what rejects an empty string, since find_first_not_of finds nothing
// wrong with one.
bool isCredential(const std::string& text, std::size_t length) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return text.size() == length && text.find_first_not_of(alphabet) == std::string::npos;
}

// Drives agents and scripted servers by hand on one virtual clock. Nothing timed happens until a
// test advances the runtime, which is why end times and resend times can be compared for equality.
class PathAgentGatheringTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Some tests have closed their agent already, so close() is called twice on it and has to
        // accept that.
        for (const auto& agent : agents_) agent->close();
        // Lets every batch, transaction and release run out, so no timer outlives the fixture.
        runtime.advance(10s);
        // Agents and servers are dropped only after the timers have run out; the final run then
        // handles whatever their destruction queued.
        agents_.clear();
        servers_.clear();
        runtime.runUntilIdle();
    }

    std::shared_ptr<PathAgent> makeAgent(Role role, PathAgent::Options options) {
        // The fixture keeps its own reference so that TearDown can close the agent even when a
        // failed ASSERT leaves the test early.
        agents_.push_back(PathAgent::make(role, std::move(options), runtime));
        return agents_.back();
    }

    ScriptedStunServer& makeServer(UdpSocket::Family family, ScriptedStunServer::Script script) {
        // The vector may reallocate as servers are added, but the unique_ptr keeps each server in
        // place, so references returned earlier stay valid for the rest of the test.
        servers_.push_back(std::make_unique<ScriptedStunServer>(testQueue, family, std::move(script)));
        return *servers_.back();
    }

    // Spawns the gathering on the test queue and returns a record that its completion handler
    // fills in. The handler shares ownership of the record, so it may run long after this method
    // has returned.
    std::shared_ptr<Gathered> start(Awaitable<PathDescription> gathering) {
        auto gathered = std::make_shared<Gathered>();
        boost::asio::co_spawn(testQueue.executor(), std::move(gathering),
                              [this, gathered](std::exception_ptr error, PathDescription description) {
                                  gathered->ended = true;
                                  // Taken inside the handler, so it is the virtual time at which
                                  // the gathering ended and not the time to which the test later
                                  // advanced.
                                  gathered->endedAt = clock.now();
                                  gathered->error = error;
                                  gathered->description = std::move(description);
                              });
        // Runs all that is ready without moving the clock. A gathering that needs no timer, such
        // as a refusal after close(), has therefore ended by the time this returns.
        runtime.runUntilIdle();
        return gathered;
    }

    // Gathers in virtual time, long enough for any batch.
    PathDescription gatherNow(const std::shared_ptr<PathAgent>& agent,
                              std::optional<std::set<std::string>> allowed = std::nullopt) {
        const auto gathered = start(agent->gather(std::move(allowed)));
        // The longest batch seen in these tests ends after 2 s when no server answers, so 3 s
        // leaves a margin.
        runtime.advance(3s);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // method that returns one. After a failure here the caller may get an empty description.
        EXPECT_TRUE(gathered->ended);
        EXPECT_EQ(gathered->errorText(), "");
        return gathered->description;
    }

    PathAgent::Snapshot snapshot(const std::shared_ptr<PathAgent>& agent) {
        return testing::snapshot(runtime, testQueue, agent);
    }

    // Declaration order matters: the runtime points at the clock and the queue uses the runtime.
    // Members are destroyed in reverse, so agents and servers go first and the clock last.
    VirtualClock clock;
    Runtime runtime{Runtime::Options{0, &clock}};
    SerialQueue testQueue{"test", runtime};

private:
    std::vector<std::shared_ptr<PathAgent>> agents_;
    std::vector<std::unique_ptr<ScriptedStunServer>> servers_;
};

TEST_F(PathAgentGatheringTest, FreshAgentHoldsNothingButItsCredentials) {
    const auto agent = makeAgent(Role::controlled, loopbackOptions());

    EXPECT_TRUE(isCredential(snapshot(agent).ufrag, 8)) << snapshot(agent).ufrag;
    EXPECT_TRUE(isCredential(snapshot(agent).password, 24)) << snapshot(agent).password;
    EXPECT_EQ(snapshot(agent).relayStatus, "none asked for");
    EXPECT_EQ(snapshot(agent).stunReport, "");
    EXPECT_EQ(snapshot(agent).status.path, std::nullopt);
    EXPECT_TRUE(snapshot(agent).sockets.empty());
}

TEST_F(PathAgentGatheringTest, LoopbackOnlyOpensOneSocketPerFamilyOnLo0) {
    const auto agent = makeAgent(Role::controlling, loopbackOptions());

    const auto description = gatherNow(agent);

    ASSERT_EQ(labelsOf(snapshot(agent)), (std::vector<std::string>{"lo0/IPv4", "lo0/IPv6"}));
    const std::uint16_t portIPv4 = snapshot(agent).sockets[0].port;
    const std::uint16_t portIPv6 = snapshot(agent).sockets[1].port;
    // Candidates follow socket order, IPv4 before IPv6, although the IPv6 one has the higher
    // priority.
    EXPECT_EQ(description.candidates,
              (std::vector<Candidate>{{Candidate::Kind::host, "127.0.0.1", portIPv4, hostIPv4Priority},
                                      {Candidate::Kind::host, "::1", portIPv6, hostIPv6Priority}}));
    EXPECT_EQ(description.ufrag, snapshot(agent).ufrag);
    EXPECT_EQ(description.password, snapshot(agent).password);
    EXPECT_EQ(snapshot(agent).stunReport, "");
    EXPECT_EQ(snapshot(agent).relayStatus, "none asked for");

    // The sockets are bound to the loopback addresses they announce, as the kernel's tables show.
    EXPECT_TRUE(isBoundLocally("/proc/self/net/udp", "0100007F", portIPv4));
    EXPECT_TRUE(isBoundLocally("/proc/self/net/udp6", "00000000000000000000000001000000", portIPv6));
}

TEST_F(PathAgentGatheringTest, GatheringAfterCloseFailsWithoutOpeningSockets) {
    const auto agent = makeAgent(Role::controlled, loopbackOptions());
    agent->close();

    // Time is not advanced, so the refusal has to come at once and not from a time-out.
    const auto gathered = start(agent->gather(std::nullopt));

    ASSERT_TRUE(gathered->ended);
    EXPECT_EQ(gathered->errorText(), "noPath");
    EXPECT_TRUE(snapshot(agent).sockets.empty());
}

TEST_F(PathAgentGatheringTest, NoInterfaceAtAllIsNoPath) {
    auto options = loopbackOptions();
    options.interfaces = [](UdpSocket::Family) { return std::vector<PathAgent::Interface>{}; };
    const auto agent = makeAgent(Role::controlling, options);

    const auto gathered = start(agent->gather(std::nullopt));

    ASSERT_TRUE(gathered->ended);
    EXPECT_EQ(gathered->errorText(), "noPath");
}

// The allowed set narrows the interfaces only if it matches at least one. {"en1", "absent"} leaves
// en1, while {"absent"} and the empty set match nothing and fall back to both, as if no set had
// been given.
TEST_F(PathAgentGatheringTest, AllowedInterfacesChooseAmongInjectedOnes) {
    const struct {
        const char* name;
        std::optional<std::set<std::string>> allowed;
        std::vector<std::string> labels;
    } cases[] = {
        {"only en0", std::set<std::string>{"en0"}, {"en0/IPv4"}},
        {"only en1", std::set<std::string>{"en1", "absent"}, {"en1/IPv4"}},
        {"only absent ones", std::set<std::string>{"absent"}, {"en0/IPv4", "en1/IPv4"}},
        {"empty set", std::set<std::string>{}, {"en0/IPv4", "en1/IPv4"}},
        {"no set", std::nullopt, {"en0/IPv4", "en1/IPv4"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto agent = makeAgent(Role::controlling, twoInterfaceOptions());

        const auto description = gatherNow(agent, testCase.allowed);

        EXPECT_EQ(labelsOf(snapshot(agent)), testCase.labels);
        // With no STUN server or relay configured, each socket yields just its host candidate, so
        // candidates and labels are equal in number.
        EXPECT_EQ(description.candidates.size(), testCase.labels.size());
    }
}

TEST_F(PathAgentGatheringTest, RestartGathersAgainWithTheNewRoundsCredentials) {
    const auto agent = makeAgent(Role::controlled, loopbackOptions());
    const auto first = gatherNow(agent);

    const auto restarted = start(agent->restart(std::nullopt, std::nullopt));
    runtime.advance(3s);

    ASSERT_TRUE(restarted->ended);
    ASSERT_EQ(restarted->errorText(), "");
    // A new ufrag marks a new round. The agent must also answer to it, which is why the
    // description is compared with a snapshot taken after the restart.
    EXPECT_NE(restarted->description.ufrag, first.ufrag);
    EXPECT_EQ(restarted->description.ufrag, snapshot(agent).ufrag);
    EXPECT_EQ(restarted->description.password, snapshot(agent).password);
    // Still two, so the sockets of the first round add no candidates to the second.
    EXPECT_EQ(restarted->description.candidates.size(), 2u);
    EXPECT_EQ(labelsOf(snapshot(agent)), (std::vector<std::string>{"lo0/IPv4", "lo0/IPv6"}));

    agent->close();
    const auto refused = start(agent->restart(std::nullopt, std::nullopt));
    ASSERT_TRUE(refused->ended);
    EXPECT_EQ(refused->errorText(), "noPath");
}

// The cases pin down three ways a batch ends: at once when every query is answered (30 ms), 300 ms
// after the first answer when others stay silent (40 + 300 = 340 ms), or after 2 s with no answer.
// Queries go out at 0, 250, 500 and 1000 ms until then, and a socket already answered keeps
// resending while the batch lasts.
TEST_F(PathAgentGatheringTest, StunBatchEndsByItsRules) {
    const auto never = std::optional<Duration>{};
    const struct {
        const char* name;
        std::array<std::optional<Duration>, 2> answerAfter;  // per socket, en0 and en1
        bool answerEveryCopy;
        Duration end;
        std::array<std::vector<Duration>, 2> sends;
        std::string report;
    } cases[] = {
        {"every query answered early",
         {10ms, 30ms},
         false,
         30ms,
         {{{0ms}, {0ms}}},
         "en0/IPv4 answered, en1/IPv4 answered"},
        {"one of two answered at 40 ms",
         {40ms, never},
         false,
         340ms,
         {{{0ms, 250ms}, {0ms, 250ms}}},
         "en0/IPv4 answered, en1/IPv4 no answer"},
        {"no answer at all",
         {never, never},
         false,
         2s,
         {{{0ms, 250ms, 500ms, 1000ms}, {0ms, 250ms, 500ms, 1000ms}}},
         "en0/IPv4 no answer, en1/IPv4 no answer"},
        // The resend at 250 ms is answered again; counted twice, it would end the batch there.
        {"answered query resent",
         {0ms, never},
         true,
         300ms,
         {{{0ms, 250ms}, {0ms, 250ms}}},
         "en0/IPv4 answered, en1/IPv4 no answer"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto options = twoInterfaceOptions();
        std::shared_ptr<PathAgent> agent;
        auto& server = makeServer(
            UdpSocket::Family::ipv4,
            [&](const TransportAddress&, int sender, int copy) -> std::optional<ScriptedStunServer::Answer> {
                const auto index = static_cast<std::size_t>(sender);
                // The index test comes first because it guards the array access. Unless the case
                // answers every copy, resends (copy above 0) get silence, so the only answer is
                // the one to the first query.
                if (index >= 2 || !testCase.answerAfter[index] || (copy > 0 && !testCase.answerEveryCopy))
                    return std::nullopt;
                return ScriptedStunServer::Answer{*testCase.answerAfter[index], StunMessage::Kind::success, publicIPv4};
            });
        options.stunServer = server.address();
        agent = makeAgent(Role::controlling, options);

        // The clock runs on from case to case, so every expected time is measured from here.
        const Duration begin = clock.now();
        const auto gathered = start(agent->gather(std::nullopt));
        runtime.advance(3s);

        ASSERT_TRUE(gathered->ended);
        EXPECT_EQ(gathered->errorText(), "");
        EXPECT_EQ(gathered->endedAt - begin, testCase.end);
        for (std::size_t i = 0; i < 2; ++i) {
            // Compares the whole list, so a resend that is missing, extra or early fails as well.
            // Each case has its own server, so earlier cases leave no arrivals behind.
            EXPECT_EQ(server.arrivals(snapshot(agent).sockets[i].port, begin), testCase.sends[i]) << "socket " << i;
        }
        EXPECT_EQ(snapshot(agent).stunReport, testCase.report);
        // The batch must also drop the queries that were never answered, not just stop waiting for
        // them.
        EXPECT_EQ(snapshot(agent).pendingTransactions, 0u);
    }
}

// A server reflexive candidate is added only for an address that is neither the socket's own nor
// already announced. Two sockets mapped to publicIPv4 thus give one candidate, while two different
// mappings give two.
TEST_F(PathAgentGatheringTest, ServerReflexiveCandidatesComeFromNewPublicAddressesOnly) {
    using Answer = ScriptedStunServer::Answer;
    const struct {
        const char* name;
        StunMessage::Kind kind;
        // The public address the server names for the socket at an index, seen sending from an address.
        std::function<std::optional<TransportAddress>(std::size_t index, const TransportAddress& from)> mapped;
        std::vector<TransportAddress> serverReflexive;
        std::string report;
    } cases[] = {
        {"public address equals the host's",
         StunMessage::Kind::success,
         [](std::size_t, const TransportAddress& from) { return from; },
         {},
         "en0/IPv4 answered, en1/IPv4 answered"},
        {"a NAT maps both sockets to one address",
         StunMessage::Kind::success,
         [](std::size_t, const TransportAddress&) { return publicIPv4; },
         {publicIPv4},
         "en0/IPv4 answered, en1/IPv4 answered"},
        {"a NAT maps each socket to its own address",
         StunMessage::Kind::success,
         [](std::size_t index, const TransportAddress&) { return index == 0 ? publicIPv4 : otherPublicIPv4; },
         {publicIPv4, otherPublicIPv4},
         "en0/IPv4 answered, en1/IPv4 answered"},
        {"error responses",
         StunMessage::Kind::error,
         [](std::size_t, const TransportAddress&) { return std::nullopt; },
         {},
         "en0/IPv4 no answer, en1/IPv4 no answer"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto options = twoInterfaceOptions();
        std::shared_ptr<PathAgent> agent;
        auto& server = makeServer(UdpSocket::Family::ipv4, [&](const TransportAddress& from, int sender, int) {
            // `from` is the agent's own host address as the server sees it, so returning it plays
            // a network without NAT.
            const auto mapped = testCase.mapped(static_cast<std::size_t>(sender), from);
            return std::optional<Answer>(Answer{0ms, testCase.kind, mapped});
        });
        options.stunServer = server.address();
        agent = makeAgent(Role::controlling, options);

        const Duration begin = clock.now();
        const auto gathered = start(agent->gather(std::nullopt));
        runtime.advance(3s);

        ASSERT_TRUE(gathered->ended);
        // Every query had its answer at once, error responses included.
        EXPECT_EQ(gathered->endedAt, begin);
        std::vector<Candidate> expected;
        for (const auto& address : testCase.serverReflexive) {
            expected.push_back(
                {Candidate::Kind::serverReflexive, address.ipText(), address.port, serverReflexiveIPv4Priority});
        }
        EXPECT_EQ(candidatesOfKind(gathered->description, Candidate::Kind::serverReflexive), expected);
        // The 2 are the host candidates of en0 and en1, which are there whatever the server
        // answers.
        EXPECT_EQ(gathered->description.candidates.size(), 2 + expected.size());
        EXPECT_EQ(snapshot(agent).stunReport, testCase.report);
    }
}

// An IPv4 server address is put to the translator, and the IPv6 socket queries the address that
// comes back. The answer is used only if it names an IPv4 address, and when the translator
// declines there is no query and the report stays empty.
TEST_F(PathAgentGatheringTest, StunServerIPv4IsAskedFromIPv6SocketsThroughItsNat64Form) {
    using Answer = ScriptedStunServer::Answer;
    const struct {
        const char* name;
        bool translates;
        TransportAddress mapped;
        std::vector<Candidate> serverReflexive;
        std::string report;
    } cases[] = {
        {"IPv4 answer",
         true,
         publicIPv4,
         {{Candidate::Kind::serverReflexive, "127.0.0.77", publicIPv4.port, serverReflexiveIPv4Priority}},
         "lo0/IPv6 via NAT64 answered"},
        {"IPv6 answer is not used", true, publicIPv6, {}, "lo0/IPv6 via NAT64 answered"},
        {"no NAT64 on this network", false, publicIPv4, {}, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto& server = makeServer(UdpSocket::Family::ipv6, [&](const TransportAddress&, int, int) {
            return std::optional<Answer>(Answer{5ms, StunMessage::Kind::success, testCase.mapped});
        });
        // Just a key for the translator to recognise. The scripted server listens on the IPv6
        // address with the same port, so a request can reach it only by way of the translated
        // address.
        const TransportAddress stunServerIPv4{loopbackIPv4, server.address().port};
        const TransportAddress synthesized = server.address();
        // Shared, because the options and the translator inside them may be copied and every copy
        // has to add to the same count.
        auto asked = std::make_shared<std::atomic<int>>(0);
        auto options = loopbackOptions();
        options.stunServerIPv4 = stunServerIPv4;
        options.nat64 = [&testCase, asked, stunServerIPv4,
                         synthesized](const TransportAddress& address) -> std::optional<TransportAddress> {
            ++*asked;
            if (!testCase.translates || address != stunServerIPv4) return std::nullopt;
            return synthesized;
        };
        const auto agent = makeAgent(Role::controlling, options);

        const auto description = gatherNow(agent);

        // One call per gathering, also when the translator declines.
        EXPECT_EQ(asked->load(), 1);
        EXPECT_EQ(candidatesOfKind(description, Candidate::Kind::serverReflexive), testCase.serverReflexive);
        EXPECT_EQ(snapshot(agent).stunReport, testCase.report);
        const std::size_t queries = testCase.translates ? 1 : 0;
        ASSERT_EQ(server.requests().size(), queries);
        if (queries == 1) {
            // sockets[1] is the IPv6 one, which shows that the query left from the socket that the
            // report names.
            EXPECT_EQ(server.requests()[0].from, (TransportAddress{loopbackIPv6, snapshot(agent).sockets[1].port}));
        }
    }
}

// Runs the same fixture against a real coturn process. Only the agent's timers are virtual here;
// the server answers in real time. The server is a member of this class, so it is still running
// while the inherited TearDown closes the agents.
class PathAgentCoturnTest : public PathAgentGatheringTest {
protected:
    void SetUp() override {
        if (!TurnServer::isInstalled()) HELPER_MISSING() << "turnserver is not installed";
        std::string whyNot;
        turn = TurnServer::start(whyNot);
        if (!turn) HELPER_MISSING() << "coturn did not start: " << whyNot;
    }

    // Gathers against the real server: its answers arrive when they do, so the test polls for them.
    std::shared_ptr<Gathered> gatherAgainstServer(const std::shared_ptr<PathAgent>& agent) {
        // The virtual clock is not advanced, so no agent time-out can fire while the poll waits
        // for the server's packets; each pass just handles what has arrived.
        auto gathered = start(agent->gather(std::nullopt));
        EXPECT_TRUE(eventually([&] {
            runtime.runUntilIdle();
            return gathered->ended;
        }));
        return gathered;
    }

    std::unique_ptr<TurnServer> turn;
};

TEST_F(PathAgentCoturnTest, ControlledSideAllocatesOnTheRelayAndAsksItsBindingAnswers) {
    auto options = loopbackOptions();
    options.stunServer = turn->address();
    options.relay = turn->relayServer();
    const auto agent = makeAgent(Role::controlled, options);

    const auto gathered = gatherAgainstServer(agent);

    ASSERT_EQ(gathered->errorText(), "");
    // Only the IPv4 socket has a query in the report. On loopback coturn sees the host's own
    // address, so the answer adds no server reflexive candidate and the total is three: two host
    // and one relayed.
    EXPECT_EQ(snapshot(agent).stunReport, "lo0/IPv4 answered");
    EXPECT_EQ(snapshot(agent).relayStatus, "allocated on lo0/IPv4");
    const auto& candidates = gathered->description.candidates;
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0].kind, Candidate::Kind::host);
    EXPECT_EQ(candidates[1].kind, Candidate::Kind::host);
    const Candidate& relayed = candidates[2];
    EXPECT_EQ(relayed.kind, Candidate::Kind::relayed);
    EXPECT_EQ(relayed.ip, "127.0.0.1");
    EXPECT_GE(relayed.port, turn->firstRelayPort());
    // The relay's ports form a half-open range: the first port is included, first plus
    // relayPortCount is not.
    EXPECT_LT(relayed.port, turn->firstRelayPort() + TurnServer::relayPortCount);
    EXPECT_EQ(relayed.priority, relayedIPv4Priority);
    EXPECT_EQ(snapshot(agent).relayedAddress, relayed.address());
}

TEST_F(PathAgentCoturnTest, RefusedAllocationIsReportedAndLeavesNoRelayedCandidate) {
    auto options = loopbackOptions();
    options.relay = turn->relayServer();
    // Changes only the password, so the server is reached and refuses the allocation itself.
    options.relay->password = "wrong";
    const auto agent = makeAgent(Role::controlled, options);

    const auto gathered = gatherAgainstServer(agent);

    ASSERT_EQ(gathered->errorText(), "");
    // Accepts any numeric error code, so the test does not depend on which one the server picks.
    EXPECT_TRUE(
        std::regex_match(snapshot(agent).relayStatus, std::regex(R"(failed on lo0/IPv4: refused\(Optional\(\d+\)\))")))
        << snapshot(agent).relayStatus;
    EXPECT_TRUE(candidatesOfKind(gathered->description, Candidate::Kind::relayed).empty());
    // The gathering still succeeds with its two host candidates: a failed relay is reported in the
    // status and not thrown.
    EXPECT_EQ(gathered->description.candidates.size(), 2u);
}

TEST_F(PathAgentCoturnTest, ControllingSideNeverAllocates) {
    auto options = loopbackOptions();
    // The same relay that the controlled side allocates on, so the role alone makes the
    // difference.
    options.relay = turn->relayServer();
    const auto agent = makeAgent(Role::controlling, options);

    const auto gathered = gatherAgainstServer(agent);

    ASSERT_EQ(gathered->errorText(), "");
    EXPECT_EQ(snapshot(agent).relayStatus, "none asked for");
    EXPECT_FALSE(snapshot(agent).relayedAddress);
    EXPECT_TRUE(candidatesOfKind(gathered->description, Candidate::Kind::relayed).empty());
}

TEST_F(PathAgentCoturnTest, ClosingReleasesTheRelayAndItsSocketClosesOnceTheServerAnswers) {
    auto options = loopbackOptions();
    options.relay = turn->relayServer();
    const auto agent = makeAgent(Role::controlled, options);
    ASSERT_EQ(gatherAgainstServer(agent)->errorText(), "");
    // Without an allocation there would be nothing to release, and the check below would not
    // exercise the server's answer.
    ASSERT_TRUE(snapshot(agent).relayedAddress);

    agent->close();
    // Virtual time stands still, so no time-out ends the release: the server's answer does, and
    // that answer reaches the allocation although the agent no longer routes anything.
    EXPECT_TRUE(eventually([&] {
        runtime.runUntilIdle();
        // A fresh snapshot on each pass, since a socket closes only once the release has been
        // handled. Closed sockets stay listed and are marked by isClosed.
        const auto sockets = snapshot(agent).sockets;
        return std::all_of(sockets.begin(), sockets.end(), [](const auto& socket) { return socket.isClosed; });
    }));
}

}  // namespace
}  // namespace amberglade::connectivity

/*
 * Builds the loopback options, the scripted far end and the fixture that move path agents along
 * step by step. The peer's socket handlers sort incoming datagrams into plain data, Binding
 * requests and other STUN messages; tests read those records and reply through answer() or
 * answerLatest(). The fixture starts coroutines on callerQueue and runs the thread-less runtime
 * itself, so work progresses only while one of its calls runs it. connect() sets checksStarted,
 * the origin advanceTo() measures from, so it has to come first.
 */
#include "PathAgentHarness.h"

#include <algorithm>

namespace amberglade::connectivity::testing {

PathAgent::Options loopbackOptions(const std::vector<std::string>& names) {
    PathAgent::Options options;
    options.loopbackOnly = true;
    options.families = {UdpSocket::Family::ipv4};
    options.nat64 = [](const TransportAddress&) -> std::optional<TransportAddress> { return std::nullopt; };
    options.interfaces = [names](UdpSocket::Family family) {
        std::vector<PathAgent::Interface> interfaces;
        // A family other than IPv4 gets an empty list rather than an error.
        if (family != UdpSocket::Family::ipv4) return interfaces;
        for (const auto& name : names) interfaces.push_back({name, 0, false, {loopbackIPv4}});
        return interfaces;
    };
    return options;
}

ScriptedPeer::ScriptedPeer(SerialQueue& queue, std::vector<Kind> kinds, UdpSocket::Family family)
    : queue_(queue), kinds_(std::move(kinds)), data_(kinds_.size()) {
    for (std::size_t index = 0; index < kinds_.size(); ++index) {
        auto socket = UdpSocket::make(family, 0, true, 0, queue_);
        // The handler captures this, which is why the destructor swaps it out. The index becomes
        // an int because Check and the keys in answering_ hold one.
        socket->setOnDatagram(
            [this, index = static_cast<int>(index)](const Bytes& datagram, const TransportAddress& sender) {
                const auto message = StunMessage::parse(datagram);
                if (!message) {
                    data_[static_cast<std::size_t>(index)].emplace_back(datagram, sender);
                } else if (message->kind == StunMessage::Kind::request && message->method == StunMessage::binding) {
                    // Recorded before any answer goes out: the automatic reply below takes its
                    // check from checks_.back(). The time stamp is virtual time.
                    checks_.push_back({index, sender, *message, datagram, queue_.clock().now()});
                    const auto key = std::pair(index, sender);
                    if (std::find(answering_.begin(), answering_.end(), key) != answering_.end())
                        answer(checks_.back());
                } else {
                    // Takes every other STUN message, so a request with a method other than
                    // Binding lands here too, not just responses.
                    responses_.push_back(*message);
                }
            });
        sockets_.push_back(std::move(socket));
    }
}

ScriptedPeer::~ScriptedPeer() {
    for (const auto& socket : sockets_) {
        // The old handler points into this peer, so it is replaced before closing; a datagram
        // delivered afterwards then cannot reach destroyed members.
        socket->setOnDatagram([](const Bytes&, const TransportAddress&) {});
        socket->close();
    }
}

TransportAddress ScriptedPeer::address(int socket) const {
    const auto& udp = *sockets_.at(static_cast<std::size_t>(socket));
    return {udp.family() == UdpSocket::Family::ipv4 ? loopbackIPv4 : loopbackIPv6, udp.port()};
}

PathDescription ScriptedPeer::description() const {
    PathDescription description{ufrag, password, {}};
    for (std::size_t index = 0; index < kinds_.size(); ++index) {
        // Candidates follow the order of kinds_, so candidate i belongs to socket i.
        description.candidates.push_back(
            PathDescription::Candidate::make(kinds_[index], address(static_cast<int>(index))));
    }
    return description;
}

std::vector<ScriptedPeer::Check> ScriptedPeer::checksOn(int socket, const TransportAddress& from) const {
    std::vector<Check> matching;
    for (const auto& check : checks_) {
        if (check.socket == socket && check.from == from) matching.push_back(check);
    }
    return matching;
}

void ScriptedPeer::answer(const Check& check, Answer how) {
    const auto& id = check.message.transactionID;
    // Echoes the check's transaction ID, by which STUN pairs a response with its request, and
    // reports the address the check came from.
    StunMessage response{StunMessage::binding,
                         how == Answer::errorResponse ? StunMessage::Kind::error : StunMessage::Kind::success,
                         id,
                         {{StunMessage::xorMappedAddressType, StunMessage::xorAddress(check.from, id)}}};
    // STUN splits an error code into hundreds and remainder: 4 and 0 make 400. The mapped address
    // stays in the message.
    if (how == Answer::errorResponse) response.attributes.push_back({StunMessage::errorCodeType, {0, 0, 4, 0}});
    // The wrong key differs from the password that description() hands out, so the response's
    // integrity cannot be verified with that password.
    const std::string key = how == Answer::wrongPassword ? "notThePeersPassword01234" : password;
    // Picks the next socket, wrapping at the end: with two sockets, 1 becomes (1 + 1) % 2 = 0.
    // With a single socket this gives the same one again, so fromOtherSocket needs a peer with at
    // least two.
    const auto from =
        how == Answer::fromOtherSocket ? (check.socket + 1) % static_cast<int>(sockets_.size()) : check.socket;
    send(from, response.encode(bytesOf(key), true).value(), check.from);
}

bool ScriptedPeer::answerLatest(int socket, const TransportAddress& from, Answer how) {
    const auto matching = checksOn(socket, from);
    if (matching.empty()) return false;
    answer(matching.back(), how);
    return true;
}

void ScriptedPeer::send(int socket, const Bytes& datagram, const TransportAddress& to) {
    sockets_.at(static_cast<std::size_t>(socket))->send(datagram, to);
}

void ScriptedPeer::sendCheck(int socket, const TransportAddress& to, const std::string& username,
                             const std::string& key, bool nominate) {
    // The request claims the controlling role, so it suits an agent made as the controlled side.
    StunMessage request{StunMessage::binding,
                        StunMessage::Kind::request,
                        StunMessage::newTransactionID(),
                        {{StunMessage::username, bytesOf(username)},
                         {StunMessage::priority, {0x6E, 0xFF, 0xFF, 0xFF}},
                         {StunMessage::iceControlling, {1, 2, 3, 4, 5, 6, 7, 8}}}};
    // USE-CANDIDATE has no value; its presence alone nominates, which is also how
    // Check::nominates() reads it.
    if (nominate) request.attributes.push_back({StunMessage::useCandidate, {}});
    send(socket, request.encode(bytesOf(key), true).value(), to);
}

// The agents are closed first but stay owned until their timers have run out. The final
// expectation then catches a timer that something failed to cancel or finish.
void VirtualTimeAgentTest::TearDown() {
    for (const auto& agent : agents) agent->close();
    settle();
    // Runs out every connect time-out, check expiry and socket closing the agents left behind.
    runtime.advance(70s);
    agents.clear();
    settle();
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

std::shared_ptr<PathAgent> VirtualTimeAgentTest::makeAgent(PathAgent::Role role, PathAgent::Options options) {
    auto agent = PathAgent::make(role, std::move(options), runtime);
    agents.push_back(agent);
    return agent;
}

PathDescription VirtualTimeAgentTest::gather(const std::shared_ptr<PathAgent>& agent,
                                             std::optional<std::set<std::string>> allowed) {
    const auto gathering = start(callerQueue.executor(), agent->gather(std::move(allowed)));
    settle();
    if (!gathering->value) {
        // Reports the failure and returns an empty description, so the test goes on instead of
        // dereferencing a missing value.
        ADD_FAILURE() << "gathering did not return a description: " << gathering->errorText();
        return {};
    }
    return *gathering->value;
}

std::shared_ptr<Outcome<PathAgent::Path>> VirtualTimeAgentTest::connect(const std::shared_ptr<PathAgent>& agent,
                                                                        const PathDescription& remote, Duration timeout,
                                                                        std::optional<std::string> preferring) {
    auto connecting = start(callerQueue.executor(), agent->connect(remote, timeout, std::move(preferring)));
    settle();
    // Taken before the checks' timers are run, so offsets given to advanceTo() count from the
    // first round.
    checksStarted = clock.now();
    // The first round of checks is due at once.
    runtime.advance(0ns);
    return connecting;
}

PathAgent::Snapshot VirtualTimeAgentTest::snapshot(const std::shared_ptr<PathAgent>& agent) {
    return testing::snapshot(runtime, callerQueue, agent);
}

TransportAddress VirtualTimeAgentTest::localAddress(const std::shared_ptr<PathAgent>& agent, int index) {
    // Copies the entry, since the snapshot is a temporary that is gone after this statement. An
    // index out of range throws.
    const auto socket = snapshot(agent).sockets.at(static_cast<std::size_t>(index));
    return {socket.family == UdpSocket::Family::ipv4 ? loopbackIPv4 : loopbackIPv6, socket.port};
}

void VirtualTimeAgentTest::advanceTo(Duration at) {
    // With 300 ms gone since checksStarted, advanceTo(500ms) moves the clock by 200 ms. A target
    // already passed, such as 100 ms, becomes a step of zero, so time does not run backwards.
    const auto target = checksStarted + at;
    const auto now = clock.now();
    runtime.advance(target > now ? target - now : Duration::zero());
}

}  // namespace amberglade::connectivity::testing

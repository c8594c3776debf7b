#pragma once

// Path agents in virtual time: a thread-less runtime on a virtual clock with real loopback sockets,
// and a scripted peer that the test answers checks with, pair by pair and instant by instant.
#include "AgentSnapshot.h"
#include "CoroutineOutcome.h"
#include "amberglade/connectivity/PathAgent.h"
#include "amberglade/core/VirtualClock.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace amberglade::connectivity::testing {

using namespace std::chrono_literals;
using Kind = PathDescription::Candidate::Kind;

inline const Bytes loopbackIPv4{127, 0, 0, 1};
inline const Bytes loopbackIPv6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Starts `task` on `executor`; it runs when the test lets the runtime run.
template <class T, class Executor>
std::shared_ptr<Outcome<T>> start(const Executor& executor, Awaitable<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(executor, std::move(task), [outcome](std::exception_ptr error) {
            outcome->ended = true;
            outcome->error = error;
            if (!error) outcome->value = true;
        });
    } else {
        boost::asio::co_spawn(executor, std::move(task), [outcome](std::exception_ptr error, T value) {
            outcome->ended = true;
            outcome->error = error;
            if (!error) outcome->value = std::move(value);
        });
    }
    return outcome;
}

// Interfaces named `names`, each on 127.0.0.1 with index 0 (so no socket is tied to a device), IPv4
// only, loopback-only, no STUN, no relay and no NAT64: gathering is instant and nothing leaves the host.
PathAgent::Options loopbackOptions(const std::vector<std::string>& names);

// The other end of the checks, as the test scripts it: UDP sockets on loopback, one per candidate,
// that keep every Binding request they get and answer one only when told to (or, for the pairs
// named in `keepAnswering`, at once). Lives on `queue`; with a thread-less runtime the test thread
// may call it between runs.
class ScriptedPeer {
public:
    struct Check {
        int socket = 0;         // which of the peer's sockets got it
        TransportAddress from;  // the agent's socket
        StunMessage message;
        Bytes datagram;
        Duration at{};
        bool nominates() const { return message.attribute(StunMessage::useCandidate).has_value(); }
    };

    enum class Answer { valid, wrongPassword, fromOtherSocket, errorResponse };

    static constexpr const char* ufrag = "peerUfrag";
    static constexpr const char* password = "peerPassword0123456789ab";

    // One socket per kind, of `family`, and one candidate of that kind on it.
    ScriptedPeer(SerialQueue& queue, std::vector<Kind> kinds, UdpSocket::Family family = UdpSocket::Family::ipv4);
    ~ScriptedPeer();

    TransportAddress address(int socket) const;
    PathDescription description() const;

    const std::vector<Check>& checks() const { return checks_; }
    // The checks from `from` to `socket`, oldest first.
    std::vector<Check> checksOn(int socket, const TransportAddress& from) const;
    const std::vector<std::pair<Bytes, TransportAddress>>& data(int socket) const { return data_[socket]; }
    const std::vector<StunMessage>& responses() const { return responses_; }

    // Answers `check` from the socket it came to (or another one), as `how` says.
    void answer(const Check& check, Answer how = Answer::valid);
    // Answers the newest check from `from` to `socket`; false when there is none.
    bool answerLatest(int socket, const TransportAddress& from, Answer how = Answer::valid);
    void keepAnswering(int socket, const TransportAddress& from) { answering_.emplace_back(socket, from); }
    void stopAnswering() { answering_.clear(); }

    void send(int socket, const Bytes& datagram, const TransportAddress& to);
    // A check as the agent across would send it, from `socket` to `to`.
    void sendCheck(int socket, const TransportAddress& to, const std::string& username, const std::string& key,
                   bool nominate);

private:
    SerialQueue& queue_;
    std::vector<Kind> kinds_;
    std::vector<std::shared_ptr<UdpSocket>> sockets_;
    std::vector<Check> checks_;
    std::vector<std::vector<std::pair<Bytes, TransportAddress>>> data_;
    std::vector<StunMessage> responses_;
    std::vector<std::pair<int, TransportAddress>> answering_;
};

// Agents and a scripted peer in virtual time. Every agent made here is closed at the end and its
// timers are run out, so nothing outlives the runtime.
class VirtualTimeAgentTest : public ::testing::Test {
protected:
    void TearDown() override;

    std::shared_ptr<PathAgent> makeAgent(PathAgent::Role role, PathAgent::Options options);
    PathDescription gather(const std::shared_ptr<PathAgent>& agent,
                           std::optional<std::set<std::string>> allowed = std::nullopt);
    // Starts connect and runs until the first round of checks went out; `checksStarted` is then now.
    std::shared_ptr<Outcome<PathAgent::Path>> connect(const std::shared_ptr<PathAgent>& agent,
                                                      const PathDescription& remote, Duration timeout,
                                                      std::optional<std::string> preferring);
    // What the agent's queue holds now.
    PathAgent::Snapshot snapshot(const std::shared_ptr<PathAgent>& agent);
    // The address the peer sees for agent socket `index`.
    TransportAddress localAddress(const std::shared_ptr<PathAgent>& agent, int index);

    void settle() { runtime.runUntilIdle(); }
    // Moves virtual time to `at` after `checksStarted`, letting every timer on the way fire.
    void advanceTo(Duration at);
    Duration sinceStart() const { return clock.now() - checksStarted; }

    VirtualClock clock;
    Runtime runtime{Runtime::Options{0, &clock}};
    SerialQueue peerQueue{"scripted peer", runtime};
    // Where the test's own coroutines run.
    SerialQueue callerQueue{"test caller", runtime};
    std::vector<std::shared_ptr<PathAgent>> agents;
    Duration checksStarted{};
};

}  // namespace amberglade::connectivity::testing

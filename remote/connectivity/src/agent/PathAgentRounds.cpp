// The ends of a round (restart and close) and the texts that describe the agent's state.
#include "agent/Round.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace amberglade::connectivity {

namespace {
using namespace std::chrono_literals;

// Long enough for the peer's last datagrams on the old sockets to land somewhere quiet.
constexpr Duration oldSocketsLinger = 2s;

// The first candidate of the peer's description at `address`, among those that count.
std::optional<PathDescription::Candidate> candidateAt(const std::optional<PathDescription>& remote,
                                                      const TransportAddress& address) {
    if (!remote) return std::nullopt;
    for (const auto& candidate : agent::countedCandidates(*remote)) {
        if (candidate.address() == address) return candidate;
    }
    return std::nullopt;
}

// Without a matching candidate the address was not in the peer's counted list: it was learned from
// one of its checks or produced by translation.
const char* addressWords(const std::optional<PathDescription::Candidate>& candidate) {
    if (!candidate) return "address from its checks or NAT64";
    switch (candidate->kind) {
    case PathDescription::Candidate::Kind::host: return "host address";
    case PathDescription::Candidate::Kind::serverReflexive: return "server-reflexive address";
    case PathDescription::Candidate::Kind::relayed: return "relay address";
    }
    // Each listed kind returns above, so this is reached only by a value outside them. Leaving out
    // a default case lets compilers warn when a kind is added.
    return "address from its checks or NAT64";
}

}  // namespace

// Ends the current round and begins an empty one. Everything that needs the old round, from its
// waiter to its relay and sockets, has to be dealt with before round_ is replaced, since that
// destroys it.
void PathAgent::startRound(std::optional<RelayServer> relay) {
    if (isClosed_) throw AgentError(AgentError::Case::noPath);
    resumeWaiter(std::nullopt, AgentError::Case::restarted);
    Round& ending = *round_;
    if (ending.relay) ending.relay->close();
    std::vector<std::shared_ptr<UdpSocket>> oldSockets;
    for (int index = 0; index < static_cast<int>(ending.locals.size()); ++index) {
        if (ending.isRelaySocket(index)) continue;
        const auto& socket = ending.locals[static_cast<std::size_t>(index)].socket;
        // The old handler would pass late datagrams to receive with an index that soon names a
        // socket of the new round, so it is replaced by one that discards them.
        socket->setOnDatagram([](const Bytes&, const TransportAddress&) {});
        oldSockets.push_back(socket);
    }
    // The lambda's shared pointers keep the sockets open after their round is gone, until the two
    // seconds are over.
    queue_.asyncAfter(oldSocketsLinger, [oldSockets = std::move(oldSockets)] {
        for (const auto& socket : oldSockets) socket->close();
    });
    // `ending` dangles from here on. The new number is what lets a timeout of the previous round
    // see that it no longer applies.
    round_ = std::make_unique<Round>(++rounds_, clock().now());
    // Passing no relay removes the earlier one, so the next gathering offers no relay candidate.
    if (role_ == Role::controlled) options_.relay = std::move(relay);
}

void PathAgent::closeOnQueue() {
    // Set first, so a coroutine that resumes later finds the agent closed; connectOnQueue, for
    // example, then throws instead of starting checks. The round itself stays, so report can still
    // describe it.
    isClosed_ = true;
    Round& round = *round_;
    // A timer pointer is null if it was never started in this round, or if choose has reset it, so
    // each is tested.
    for (const auto* timer : {&round.checkTimer, &round.keepaliveTimer, &round.upgradeTimer}) {
        if (*timer) (*timer)->cancel();
    }
    silenceTimer_.reset();
    lossHandler_ = nullptr;
    if (round.relay) round.relay->close();
    for (int index = 0; index < static_cast<int>(round.locals.size()); ++index) {
        // As in startRound, the relay's socket is passed over here; closing the allocation above
        // is all that is done about it.
        if (!round.isRelaySocket(index)) round.locals[static_cast<std::size_t>(index)].socket->close();
    }
    resumeWaiter(std::nullopt, AgentError::Case::noPath);
}

std::string PathAgent::socketLabel(int index) const {
    const auto& locals = round_->locals;
    if (index < 0 || static_cast<std::size_t>(index) >= locals.size()) return "?";
    const auto& local = locals[static_cast<std::size_t>(index)];
    return local.interface + (local.socket->family() == UdpSocket::Family::ipv4 ? "/IPv4" : "/IPv6");
}

std::string PathAgent::kindText(const TransportAddress& address) const {
    // Checked pairs come from the peer's candidates or from translations of them, so an address
    // missing from the description is labelled as a translated one.
    const auto candidate = candidateAt(round_->remote, address);
    return candidate ? PathDescription::Candidate::rawValue(candidate->kind) : "NAT64";
}

// Groups the checked pairs by local socket and kind of remote address, then joins the counts with
// the STUN, relay and check statistics in one line.
std::string PathAgent::report() const {
    struct Group {
        std::string key;
        int pairs = 0;
        int answered = 0;
        std::optional<Duration> fastest;
    };
    std::vector<Group> groups;
    const Round& round = *round_;
    for (const auto& pair : round.checking) {
        auto key = socketLabel(pair.socket) + "\u2192" + kindText(pair.address);
        // A linear search keeps the groups in the order in which their pairs were formed, which a
        // map sorted by key would not.
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& each) { return each.key == key; });
        if (group == groups.end()) group = groups.insert(groups.end(), Group{std::move(key)});
        ++group->pairs;
        if (const auto answer = round.answeredAfter.find(pair); answer != round.answeredAfter.end()) {
            ++group->answered;
            // The first answer serves as its own starting value, so an empty `fastest` takes it
            // over: 40 ms followed by 25 ms leaves 25 ms.
            group->fastest = std::min(group->fastest.value_or(answer->second), answer->second);
        }
    }

    std::string checks;
    for (const auto& group : groups) {
        if (!checks.empty()) checks += ", ";
        checks += group.key + " " + std::to_string(group.answered) + "/" + std::to_string(group.pairs);
        // Two pairs under one key, one of them answered after 25 ms, give the key followed by "1/2
        // in 25 ms"; a group without answers shows no time.
        if (group.fastest) checks += " in " + std::to_string(roundedMilliseconds(*group.fastest)) + " ms";
    }

    std::string text = "STUN: " + (round.stunReport.empty() ? std::string("none") : round.stunReport);
    if (role_ == Role::controlled) text += "; relay: " + round.relayStatus;
    text += "; checks: " + checks;
    text += "; stray answers: " + std::to_string(round.strayAnswers);
    text += "; the other side's checks: " + std::to_string(round.checksAnswered) + " answered, " +
            std::to_string(round.checksEarly) + " early, " + std::to_string(round.checksForOtherRounds) +
            " for other rounds";
    return text;
}

// Yields text such as "en0, IPv4, to its host address", or nothing while no route is chosen or
// when its socket index is outside this round's sockets. A relayed route is described before that
// index is looked at.
std::optional<std::string> PathAgent::pathDescription() const {
    const Round& round = *round_;
    if (!round.isChosen || !round.route) return std::nullopt;
    const Route& route = *round.route;
    if (route.kind == PathKind::relayed) return "through this side's relay allocation";
    if (route.socket < 0 || static_cast<std::size_t>(route.socket) >= round.locals.size()) return std::nullopt;
    const auto& local = round.locals[static_cast<std::size_t>(route.socket)];
    return local.interface + (local.isCellular ? " (cellular)" : "") + ", " + (route.peer.isIPv4() ? "IPv4" : "IPv6") +
           ", to its " + addressWords(candidateAt(round.remote, route.peer));
}

}  // namespace amberglade::connectivity

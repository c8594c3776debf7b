// The ends of a round (restart and close) and the texts that describe the agent's state.
#include "amberglade/connectivity/PathAgent.h"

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
const PathDescription::Candidate* candidateAt(const std::optional<PathDescription>& remote,
                                              const TransportAddress& address) {
    if (!remote) return nullptr;
    const auto count = std::min(remote->candidates.size(), PathAgent::maximumRemoteCandidates);
    const auto end = remote->candidates.begin() + static_cast<std::ptrdiff_t>(count);
    const auto found = std::find_if(remote->candidates.begin(), end, [&](const PathDescription::Candidate& candidate) {
        return candidate.address() == address;
    });
    return found == end ? nullptr : &*found;
}

const char* addressWords(const PathDescription::Candidate* candidate) {
    if (!candidate) return "address from its checks or NAT64";
    switch (candidate->kind) {
        case PathDescription::Candidate::Kind::host:
            return "host address";
        case PathDescription::Candidate::Kind::serverReflexive:
            return "server-reflexive address";
        case PathDescription::Candidate::Kind::relayed:
            return "relay address";
    }
    return "address from its checks or NAT64";
}

}  // namespace

void PathAgent::resetForRestart(std::optional<RelayServer> relay) {
    if (isClosed_) throw AgentError(AgentError::Case::noPath);
    ++round_;
    resumeWaiter(std::nullopt, AgentError::Case::restarted);
    checkTimer_.reset();
    keepaliveTimer_.reset();
    upgradeTimer_.reset();
    if (relay_) relay_->close();
    relay_.reset();
    relaySocket_.reset();

    std::vector<std::shared_ptr<UDPSocket>> oldSockets;
    for (const auto& local : locals_) {
        local.socket->setOnDatagram([](const Bytes&, const TransportAddress&) {});
        oldSockets.push_back(local.socket);
    }
    queue_.asyncAfter(oldSocketsLinger, [oldSockets = std::move(oldSockets)] { closeSockets(oldSockets); });
    locals_.clear();

    route_.reset();
    remote_.reset();
    trusted_.clear();
    pending_.clear();
    checking_.clear();
    answered_.clear();
    answeredAfter_.clear();
    strayAnswers_ = 0;
    checksAnswered_ = 0;
    checksEarly_ = 0;
    checksForOtherRounds_ = 0;
    stunReport_.clear();
    relayStatus_ = "none asked for";
    relayRefused_ = false;
    isChosen_ = false;
    chosenPair_.reset();
    localUfrag_ = randomCredential(8);
    localPassword_ = randomCredential(24);
    if (role_ == Role::controlled) options_.relay = std::move(relay);
}

void PathAgent::closeSockets(const std::vector<std::shared_ptr<UDPSocket>>& sockets) {
    for (const auto& socket : sockets) socket->close();
}

void PathAgent::closeOnQueue() {
    isClosed_ = true;
    for (const auto* timer : {&checkTimer_, &keepaliveTimer_, &upgradeTimer_}) {
        if (*timer) (*timer)->cancel();
    }
    silenceTimer_.reset();
    lossHandler_ = nullptr;
    // The release goes out on the relay's socket, so the allocation closes before the sockets.
    if (relay_) relay_->close();
    for (const auto& local : locals_) local.socket->close();
    resumeWaiter(std::nullopt, AgentError::Case::noPath);
}

std::string PathAgent::socketLabel(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= locals_.size()) return "?";
    const auto& local = locals_[static_cast<std::size_t>(index)];
    return local.interface + (local.socket->family() == UDPSocket::Family::ipv4 ? "/IPv4" : "/IPv6");
}

std::string PathAgent::kindText(const TransportAddress& address) const {
    const auto* candidate = candidateAt(remote_, address);
    return candidate ? PathDescription::Candidate::rawValue(candidate->kind) : "NAT64";
}

std::string PathAgent::report() const {
    struct Group {
        std::string key;
        int pairs = 0;
        int answered = 0;
        std::optional<Duration> fastest;
    };
    std::vector<Group> groups;
    for (const auto& pair : checking_) {
        auto key = socketLabel(pair.socket) + "\u2192" + kindText(pair.address);
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& each) { return each.key == key; });
        if (group == groups.end()) group = groups.insert(groups.end(), Group{std::move(key)});
        ++group->pairs;
        if (const auto answer = answeredAfter_.find(pair); answer != answeredAfter_.end()) {
            ++group->answered;
            group->fastest = std::min(group->fastest.value_or(answer->second), answer->second);
        }
    }

    std::string checks;
    for (const auto& group : groups) {
        if (!checks.empty()) checks += ", ";
        checks += group.key + " " + std::to_string(group.answered) + "/" + std::to_string(group.pairs);
        if (group.fastest) checks += " in " + std::to_string(roundedMilliseconds(*group.fastest)) + " ms";
    }

    std::string text = "STUN: " + (stunReport_.empty() ? std::string("none") : stunReport_);
    if (role_ == Role::controlled) text += "; relay: " + relayStatus_;
    text += "; checks: " + checks;
    text += "; stray answers: " + std::to_string(strayAnswers_);
    text += "; the other side's checks: " + std::to_string(checksAnswered_) + " answered, " +
            std::to_string(checksEarly_) + " early, " + std::to_string(checksForOtherRounds_) + " for other rounds";
    return text;
}

std::optional<std::string> PathAgent::pathDescription() const {
    if (!isChosen_ || !route_) return std::nullopt;
    if (route_->kind == PathKind::relayed) return "through this side's relay allocation";
    if (route_->socket < 0 || static_cast<std::size_t>(route_->socket) >= locals_.size()) return std::nullopt;
    const auto& local = locals_[static_cast<std::size_t>(route_->socket)];
    return local.interface + (local.isCellular ? " (cellular)" : "") + ", " +
           (route_->peer.isIPv4() ? "IPv4" : "IPv6") + ", to its " + addressWords(candidateAt(remote_, route_->peer));
}

}  // namespace amberglade::connectivity

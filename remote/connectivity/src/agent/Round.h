#pragma once

// The values the path agent keeps: one round's state, which a restart replaces whole, and what lives
// in it. On the agent's queue only.
#include "agent/CheckList.h"

#include "amberglade/connectivity/PathAgent.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

namespace amberglade::connectivity {

struct PathAgent::Local {
    std::shared_ptr<UdpSocket> socket;
    std::string interface;
    bool isCellular = false;
};

// Where datagrams for the peer go: from one of this round's sockets, or through this side's relay.
struct PathAgent::Route {
    PathKind kind = PathKind::direct;
    int socket = 0;  // direct only
    TransportAddress peer;
    static Route direct(int socket, TransportAddress peer) { return {PathKind::direct, socket, std::move(peer)}; }
    static Route relayed(TransportAddress peer) { return {PathKind::relayed, 0, std::move(peer)}; }
    friend bool operator==(const Route&, const Route&) = default;
};

struct PathAgent::StunQuery {
    TransportAddress server;
    int index = 0;
    std::shared_ptr<UdpSocket> socket;
    bool ipv4Only = false;
};

// One batch of STUN queries, living on the queue until it finishes.
struct PathAgent::Asking {
    Results results;
    int answers = 0;
    std::vector<Bytes> ids;
    bool isDone = false;
    Completion<Results> continuation;
};

struct PathAgent::Round {
    Round(int ordinal, Duration now)
        : number(ordinal),
          ufrag(randomCredential(8)),
          password(randomCredential(24)),
          lastHeard(now),
          lastAnswered(now) {}

    // Cancels the round's timers, so that none of them fires into the next round.
    ~Round() {
        for (auto* timer : {&checkTimer, &keepaliveTimer, &upgradeTimer}) {
            if (*timer) (*timer)->cancel();
        }
    }

    std::vector<agent::LocalSocket> localSockets() const {
        std::vector<agent::LocalSocket> sockets;
        for (const auto& local : locals) sockets.push_back({local.socket->family(), local.interface});
        return sockets;
    }

    // Whether local socket `index` carries the relay: a closed allocation closes that one itself,
    // once its release ends.
    bool isRelaySocket(int index) const { return relay && relaySocket == index; }

    const int number;
    const std::string ufrag;
    const std::string password;

    // Gathering.
    std::optional<std::set<std::string>> allowedInterfaces;
    std::vector<Local> locals;
    std::string stunReport;
    std::shared_ptr<TurnAllocation> relay;
    std::optional<int> relaySocket;
    std::string relayStatus = "none asked for";
    bool relayFailed = false;
    // When the allocation and the permissions for the peer stop being waited for.
    std::optional<Duration> relayDeadline;

    // Checks.
    std::optional<PathDescription> remote;
    std::optional<std::string> preferredInterface;
    std::optional<Duration> checksStarted;
    std::vector<CandidatePair> checking;
    std::vector<CandidatePair> answered;
    std::unordered_map<CandidatePair, Duration> answeredAfter;
    std::unordered_set<TransportAddress> trusted;
    std::map<Bytes, ResponseHandler> pending;
    std::shared_ptr<Completion<Path>> waiter;
    int strayAnswers = 0;
    int checksAnswered = 0;
    int checksEarly = 0;
    int checksForOtherRounds = 0;

    // The choice and its upkeep.
    std::optional<Route> route;
    bool isChosen = false;
    // The routes the controlled side adopted and then moved off, the latest few: an honest peer moves
    // a handful of times in a round, each time to a better pair.
    static constexpr std::size_t routesLeftKept = 8;
    std::vector<Route> routesLeft;
    std::optional<CandidatePair> chosenPair;
    Duration lastHeard;
    Duration lastAnswered;
    bool isLossReported = false;

    std::unique_ptr<RepeatingTimer> checkTimer;
    std::unique_ptr<RepeatingTimer> keepaliveTimer;
    std::unique_ptr<RepeatingTimer> upgradeTimer;
};

}  // namespace amberglade::connectivity

#pragma once

// The policy of the connectivity checks, apart from sockets, timers and the peer: which of the
// peer's candidates count, which pairs are checked, how pairs rank, which answered pair is
// nominated and which pairs an upgrade goes on probing. Plain values and functions, for any thread.
#include "amberglade/connectivity/CandidatePair.h"
#include "amberglade/connectivity/PathDescription.h"
#include "amberglade/connectivity/UdpSocket.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace amberglade::connectivity::agent {

// Bounds on what a peer's description can make this side do.
inline constexpr std::size_t maximumRemoteCandidates = 32;
// Room left for every server-reflexive and relayed candidate, which reach the peer from other
// networks, however many addresses its interfaces carry.
inline constexpr std::size_t maximumHostCandidatesPerFamily = 8;
inline constexpr std::size_t maximumPairs = 128;

// The peer's candidates that count, at most `maximumRemoteCandidates`: every server-reflexive and
// relayed one first, then host candidates up to `maximumHostCandidatesPerFamily` per family; within
// a kind in the order the description lists them.
std::vector<PathDescription::Candidate> countedCandidates(const PathDescription& remote);

// One of this side's sockets, as pairing sees it.
struct LocalSocket {
    UdpSocket::Family family = UdpSocket::Family::ipv4;
    std::string interface;
};

using AddressTranslations = std::unordered_map<TransportAddress, TransportAddress>;
using AddressTest = std::function<bool(const TransportAddress&)>;

// The pairs to check, at most `maximumPairs`: each counted candidate's address (and its NAT64
// translation) with every socket of its family. Pairs are taken kind by kind in turn (a host, a
// server-reflexive, a relayed candidate, then the next of each), so the bound never leaves a socket
// without a pair of every kind. The controlled side checks the peer's relay only through its own,
// so `reachesPeerRelays` false leaves relayed candidates out.
std::vector<CandidatePair> formPairs(const std::vector<LocalSocket>& sockets, const PathDescription& remote,
                                     const AddressTranslations& translations, bool reachesPeerRelays,
                                     const AddressTest& isCheckable);

// How pairs rank, best first: on the preferred interface before the rest, direct before through the
// peer's relay. A preference no checked pair can meet holds nothing back.
class PairRanking {
public:
    PairRanking(const std::vector<LocalSocket>& sockets, const std::vector<CandidatePair>& checked,
                std::optional<std::string> preferredInterface);

    // 0 is best.
    int rank(const CandidatePair& pair) const;
    // The answered pair to nominate now: the best ranked, and one ranked below 0 only once
    // `relayAfterPassed`; none while no pair qualifies.
    std::optional<CandidatePair> nominee(const std::vector<CandidatePair>& answered, bool relayAfterPassed) const;
    // The checked pairs that rank above `chosen`, which an upgrade goes on probing.
    std::vector<CandidatePair> betterThan(const CandidatePair& chosen, const std::vector<CandidatePair>& checked) const;

private:
    bool isPreferred(const CandidatePair& pair) const;

    std::vector<std::string> interfaces_;  // by socket index
    std::optional<std::string> preferredInterface_;
};

}  // namespace amberglade::connectivity::agent

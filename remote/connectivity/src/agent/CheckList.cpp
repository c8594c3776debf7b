/*
 * Turns the peer's description and this side's sockets into a bounded list of pairs, then orders
 * those pairs. `formPairs` takes its input through `countedCandidates`, so a long description is
 * cut down before any pairing. `PairRanking` is built from the sockets and the checked pairs, and
 * its `rank` decides both the nominee and which pairs still beat a chosen one. A pair names its
 * socket by position, so `formPairs` and `PairRanking` must be given the same sockets in the same
 * order.
 */
#include "agent/CheckList.h"

#include <algorithm>
#include <array>

namespace amberglade::connectivity::agent {
namespace {

using Kind = PathDescription::Candidate::Kind;

UdpSocket::Family familyOf(const TransportAddress& address) {
    return address.isIPv4() ? UdpSocket::Family::ipv4 : UdpSocket::Family::ipv6;
}

}  // namespace

std::vector<PathDescription::Candidate> countedCandidates(const PathDescription& remote) {
    std::vector<PathDescription::Candidate> counted;
    for (const auto& candidate : remote.candidates) {
        // With 32 candidates of other kinds the function ends here and no host is counted at all.
        if (counted.size() == maximumRemoteCandidates) return counted;
        if (candidate.kind != Kind::host) counted.push_back(candidate);
    }
    std::size_t hostsIPv4 = 0;
    std::size_t hostsIPv6 = 0;
    for (const auto& candidate : remote.candidates) {
        if (counted.size() == maximumRemoteCandidates) break;
        if (candidate.kind != Kind::host) continue;
        const auto address = candidate.address();
        // A host without a usable address counts toward the IPv6 limit. With 2 relayed candidates,
        // 10 IPv4 hosts and 3 IPv6 hosts, the result holds 2 + 8 + 3 = 13.
        auto& hosts = address && address->isIPv4() ? hostsIPv4 : hostsIPv6;
        if (hosts == maximumHostCandidatesPerFamily) continue;
        ++hosts;
        counted.push_back(candidate);
    }
    return counted;
}

std::vector<CandidatePair> formPairs(const std::vector<LocalSocket>& sockets, const PathDescription& remote,
                                     const AddressTranslations& translations, bool reachesPeerRelays,
                                     const AddressTest& isCheckable) {
    // The peer's checkable addresses, kind by kind.
    std::array<std::vector<std::pair<TransportAddress, bool>>, 3> byKind;
    for (const auto& candidate : countedCandidates(remote)) {
        const bool isRelay = candidate.kind == Kind::relayed;
        if (isRelay && !reachesPeerRelays) continue;
        const auto address = candidate.address();
        if (!address) continue;
        // The enumerator's value is the index, so the kinds must stay within 0 to 2; their order
        // is also the order within a turn.
        auto& addresses = byKind[static_cast<std::size_t>(candidate.kind)];
        if (isCheckable(*address)) addresses.emplace_back(*address, isRelay);
        // The translation is looked up and tested on its own, so an address that fails the test
        // can still contribute its translation.
        if (const auto translation = translations.find(*address); translation != translations.end()) {
            if (isCheckable(translation->second)) addresses.emplace_back(translation->second, isRelay);
        }
    }

    std::vector<CandidatePair> pairs;
    // Each turn takes entry number `turn` of every kind. With 3, 1 and 0 addresses and two sockets
    // of the right family, the turns add 4, 2 and 2 pairs, and the fourth finds nothing left.
    for (std::size_t turn = 0; pairs.size() < maximumPairs; ++turn) {
        bool anyLeft = false;
        for (const auto& addresses : byKind) {
            if (turn >= addresses.size()) continue;
            // Set before the families are compared, so a turn whose addresses fit no socket does
            // not end the loop early.
            anyLeft = true;
            const auto& [peer, isRelay] = addresses[turn];
            for (std::size_t socket = 0; socket < sockets.size() && pairs.size() < maximumPairs; ++socket) {
                if (sockets[socket].family != familyOf(peer)) continue;
                pairs.push_back({static_cast<int>(socket), peer, isRelay});
            }
        }
        if (!anyLeft) break;
    }
    return pairs;
}

PairRanking::PairRanking(const std::vector<LocalSocket>& sockets, const std::vector<CandidatePair>& checked,
                         std::optional<std::string> preferredInterface) {
    for (const auto& socket : sockets) interfaces_.push_back(socket.interface);
    const auto isOnPreferred = [&](const CandidatePair& pair) {
        return pair.socket >= 0 && static_cast<std::size_t>(pair.socket) < interfaces_.size() &&
               interfaces_[static_cast<std::size_t>(pair.socket)] == *preferredInterface;
    };
    // The test for a preference comes first because `isOnPreferred` dereferences it.
    if (preferredInterface && std::any_of(checked.begin(), checked.end(), isOnPreferred)) {
        preferredInterface_ = std::move(preferredInterface);
    }
}

bool PairRanking::isPreferred(const CandidatePair& pair) const {
    if (!preferredInterface_) return true;
    return pair.socket >= 0 && static_cast<std::size_t>(pair.socket) < interfaces_.size() &&
           interfaces_[static_cast<std::size_t>(pair.socket)] == *preferredInterface_;
}

// The interface outweighs the relay: 0 is direct and preferred, 1 relayed and preferred, 2 direct
// elsewhere, 3 relayed elsewhere. Without a preference in force only 0 and 1 occur.
int PairRanking::rank(const CandidatePair& pair) const { return (isPreferred(pair) ? 0 : 2) + (pair.isRelay ? 1 : 0); }

std::optional<CandidatePair> PairRanking::nominee(const std::vector<CandidatePair>& answered,
                                                  bool relayAfterPassed) const {
    if (answered.empty()) return std::nullopt;
    // Among equal ranks `min_element` returns the first, so the order of `answered` breaks ties.
    const auto best = std::min_element(answered.begin(), answered.end(),
                                       [this](const auto& a, const auto& b) { return rank(a) < rank(b); });
    if (rank(*best) != 0 && !relayAfterPassed) return std::nullopt;
    return *best;
}

std::vector<CandidatePair> PairRanking::betterThan(const CandidatePair& chosen,
                                                   const std::vector<CandidatePair>& checked) const {
    std::vector<CandidatePair> better;
    const int chosenRank = rank(chosen);
    for (const auto& pair : checked) {
        // Strictly lower, so pairs equal to the chosen one are left out, and a chosen rank of 0
        // gives an empty list.
        if (rank(pair) < chosenRank) better.push_back(pair);
    }
    return better;
}

}  // namespace amberglade::connectivity::agent

std::size_t std::hash<amberglade::connectivity::CandidatePair>::operator()(
    const amberglade::connectivity::CandidatePair& pair) const noexcept {
    std::size_t seed = std::hash<int>{}(pair.socket);
    // Each step folds in the seed so far, so the result depends on the order of the fields. Pairs
    // that compare equal must hash equal, so a field that equality ignores must not be mixed in.
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<amberglade::connectivity::TransportAddress>{}(pair.address));
    mix(std::hash<bool>{}(pair.isRelay));
    return seed;
}

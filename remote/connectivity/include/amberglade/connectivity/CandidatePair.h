#pragma once

#include "amberglade/connectivity/TransportAddress.h"

#include <cstddef>
#include <functional>

namespace amberglade::connectivity {

// One of this side's sockets paired with one of the peer's addresses: what a connectivity check
// tries. A plain value.
struct CandidatePair {
    int socket = 0;  // index among the sockets of the agent's round
    TransportAddress address;
    bool isRelay = false;  // through the peer's relay allocation
    friend bool operator==(const CandidatePair&, const CandidatePair&) = default;
};

}  // namespace amberglade::connectivity

template <>
struct std::hash<amberglade::connectivity::CandidatePair> {
    std::size_t operator()(const amberglade::connectivity::CandidatePair& pair) const noexcept;
};

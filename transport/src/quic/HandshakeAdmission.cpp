/*
 * Counts running handshakes in total, per source and per socket read, and turns the counts into a
 * verdict. `judge` changes nothing, so its caller must report each start through `started` and its
 * end through `ended`.
 */
#include "HandshakeAdmission.h"

#include "amberglade/transport/quic/Endpoint.h"

namespace amberglade::transport::quic::detail {

HandshakeAdmission::Verdict HandshakeAdmission::judge(const udp::endpoint& from, bool validated) const {
    if (startedThisRead_ >= limits_.mostStartedPerRead || inProgress() >= limits_.mostInProgress) return Verdict::drop;
    const auto found = perSource_.find(sourceOf(from));
    if (found != perSource_.end() && found->second >= limits_.mostPerSource) return Verdict::drop;
    // Tested after the hard limits, so a peer over those gets no Retry either. With `retryFrom`
    // 10, the tenth running handshake makes the next unvalidated peer prove its address.
    if (!validated && inProgress() >= limits_.retryFrom) return Verdict::retry;
    return Verdict::start;
}

void HandshakeAdmission::started(const void* handshake, const udp::endpoint& from) {
    auto source = sourceOf(from);
    ++perSource_[source];
    sources_[handshake] = std::move(source);
    ++startedThisRead_;
}

void HandshakeAdmission::ended(const void* handshake) {
    const auto found = sources_.find(handshake);
    if (found == sources_.end()) return;
    const auto count = perSource_.find(found->second);
    // Sources at zero leave the map, which so holds no more entries than there are handshakes.
    if (count != perSource_.end() && --count->second == 0) perSource_.erase(count);
    sources_.erase(found);
}

// Proxied peers share the loopback address, so there the port tells them apart: ports 5000 and
// 5001 are two sources. Elsewhere all ports of an address count together.
std::string HandshakeAdmission::sourceOf(const udp::endpoint& from) {
    const Endpoint peer{from.address(), from.port()};
    return peer.isLoopback() ? peer.toString() : peer.address.to_string();
}

}  // namespace amberglade::transport::quic::detail

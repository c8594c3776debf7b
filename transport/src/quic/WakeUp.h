#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>

namespace amberglade::transport::quic::detail {

// When a connection's timer fires: at the stack's own next deadline `stackExpiry`, but while
// streams wait to write, no later than their next burst (`nextBurstAt`, 0 when none is waited
// for), at once when its time has passed: with nothing in flight the peer has no reason to send,
// and the stack's deadline can be the idle timeout. With nothing to write, no sooner than
// `idleGranularity` after `now`.
inline ngtcp2_tstamp wakeUpTime(ngtcp2_tstamp stackExpiry, ngtcp2_tstamp now, bool streamsWaiting,
                                ngtcp2_tstamp nextBurstAt, ngtcp2_duration idleGranularity) {
    if (!streamsWaiting) return std::max(stackExpiry, now + idleGranularity);
    if (nextBurstAt != 0) return std::min(stackExpiry, nextBurstAt);
    return stackExpiry;
}

}  // namespace amberglade::transport::quic::detail

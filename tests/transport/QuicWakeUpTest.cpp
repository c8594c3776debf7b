/*
 * Runs `wakeUpTime` over a table of cases: while streams wait for a burst the earlier of the
 * stack's expiry and the burst's time wins, otherwise the stack's expiry alone decides.
 */
#include "quic/WakeUp.h"

#include <gtest/gtest.h>

#include <vector>

namespace amberglade::testing {
namespace {

using transport::quic::detail::wakeUpTime;

constexpr ngtcp2_tstamp millisecond = NGTCP2_MILLISECONDS;

TEST(QuicWakeUpTest, StreamsWaitingForABurstAreWokenForIt) {
    struct Case {
        const char* name;
        ngtcp2_tstamp stackExpiry;
        bool streamsWaiting;
        ngtcp2_tstamp nextBurstAt;
        ngtcp2_tstamp expected;
    };
    const ngtcp2_tstamp now = 1'000 * millisecond;
    // With every packet acknowledged the stack waits for nothing but its idle timeout.
    const ngtcp2_tstamp idle = now + 60'000 * millisecond;
    // A `nextBurstAt` of 0 stands for no burst. With `now` at 1000 ms, a missed burst at 999 ms is
    // expected back unchanged, still in the past, whereas a stack expiry equal to `now` is
    // expected one millisecond later, at 1001 ms.
    const std::vector<Case> cases = {
        {"a burst still to come", idle, true, now + 3 * millisecond, now + 3 * millisecond},
        {"a burst whose time passed while the flush ran", idle, true, now - 1 * millisecond, now - 1 * millisecond},
        {"a stack deadline before the burst", now + 1 * millisecond, true, now + 3 * millisecond,
         now + 1 * millisecond},
        {"no burst waited for: flow control or the window holds the streams", idle, true, 0, idle},
        {"nothing to write", idle, false, now - 1 * millisecond, idle},
        {"nothing to write and an acknowledgement due at once", now, false, 0, now + millisecond},
    };
    for (const auto& [name, stackExpiry, streamsWaiting, nextBurstAt, expected] : cases) {
        EXPECT_EQ(wakeUpTime(stackExpiry, now, streamsWaiting, nextBurstAt, millisecond), expected) << name;
    }
}

}  // namespace
}  // namespace amberglade::testing

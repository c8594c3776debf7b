/*
 * Checks ClockSync against exchanges worked out by hand. add() takes a pong and its arrival time
 * and returns the round trip less the host's hold; the sample with the shortest round trip sets
 * offset(), the host's clock minus the local one, which localTime() and oneWayDelays() then apply.
 */
#include "amberglade/protocol/ClockSync.h"

#include <gtest/gtest.h>

#include <limits>

namespace amberglade {
namespace {

constexpr std::uint64_t umax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t imax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t imin = std::numeric_limits<std::int64_t>::min();

// An exchange where the host answered at once: t1 = t2.
Pong answeredAt(std::uint64_t pingSentAt, std::uint64_t hostTime) { return Pong{1, pingSentAt, hostTime, hostTime}; }

TEST(ClockSyncTest, NothingIsKnownWithoutSamples) {
    const ClockSync sync;
    EXPECT_FALSE(sync.offset());
    EXPECT_FALSE(sync.oneWayDelays(answeredAt(1, 2), 3));
    EXPECT_FALSE(sync.localTime(5));
}

TEST(ClockSyncTest, WorkedExchange) {
    ClockSync sync;
    // The offset is ((5,001,100 − 1,000) + (5,001,100 − 1,200)) / 2 = 5,000,000. The host's time
    // is then 1,100 locally, 100 after sending and 100 before arrival.
    const Pong pong = answeredAt(1'000, 5'001'100);
    EXPECT_EQ(sync.add(pong, 1'200), 200u);
    EXPECT_EQ(sync.offset(), 5'000'000);
    EXPECT_EQ(sync.localTime(5'001'100), 1'100u);
    EXPECT_EQ(sync.oneWayDelays(pong, 1'200), (ClockSync::OneWayDelays{100, 100}));
}

TEST(ClockSyncTest, HoldLongerThanTheRoundTripCountsAsZeroAndWins) {
    ClockSync sync;
    // The host held the ping for 500 ns, longer than the 100 ns the Viewer measured.
    EXPECT_EQ(sync.add(Pong{1, 1'000, 10'000, 10'500}, 1'100), 0u);
    // A round trip of 1 and an offset near 97,000, which loses to the zero above.
    sync.add(answeredAt(2'000, 99'000), 2'001);
    EXPECT_EQ(sync.offset(), ((10'000 - 1'000) + (10'500 - 1'100)) / 2);
}

TEST(ClockSyncTest, OddSumsRoundTowardZero) {
    ClockSync negative;
    negative.add(answeredAt(0, 0), 3);  // (0 - 0) + (0 - 3) = -3
    EXPECT_EQ(negative.offset(), -1);
    ClockSync positive;
    positive.add(answeredAt(0, 3), 3);  // (3 - 0) + (3 - 3) = 3
    EXPECT_EQ(positive.offset(), 1);
}

TEST(ClockSyncTest, OnlyTheNewest32SamplesCount) {
    ClockSync sync;
    sync.add(answeredAt(0, 1'000), 10);                               // round trip 10, offset 995
    // Brings the total to 32, so the first sample still counts; the next add pushes it out.
    for (int i = 0; i < 31; ++i) sync.add(answeredAt(0, 2'000), 50);  // round trip 50, offset 1975
    EXPECT_EQ(sync.offset(), 995);
    sync.add(answeredAt(0, 2'000), 50);
    EXPECT_EQ(sync.offset(), 1'975);
}

TEST(ClockSyncTest, OldestOfEqualRoundTripsWins) {
    ClockSync sync;
    // Offset (1,000 + 980) / 2 = 990; the equal round trip below would give 2,990.
    sync.add(answeredAt(0, 1'000), 20);
    sync.add(answeredAt(0, 3'000), 20);
    EXPECT_EQ(sync.offset(), 990);
}

std::uint64_t bits(std::int64_t value) { return static_cast<std::uint64_t>(value); }

TEST(ClockSyncTest, ExtremeTimesSaturateInsteadOfOverflowing) {
    // Read as signed, these times lie at both ends of the range, so the sums leave it.
    ClockSync cancelling;
    // The differences are 2^64 − 1 and its negative, which cancel.
    cancelling.add(Pong{1, bits(imin), bits(imax), bits(imin)}, bits(imax));
    EXPECT_EQ(cancelling.offset(), 0);

    ClockSync sync;
    EXPECT_EQ(sync.add(Pong{1, bits(imin), bits(imax), bits(imax)}, bits(imin)), 0u);
    // The true offset, 2^64 − 1, is cut to imax.
    EXPECT_EQ(sync.offset(), imax);
    EXPECT_EQ(sync.localTime(bits(imin)), bits(imin));
    // umax reads as −1, and −1 − imax is exactly imin, so nothing is cut here.
    EXPECT_EQ(sync.localTime(umax), bits(-1 - imax));
    EXPECT_EQ(sync.oneWayDelays(Pong{1, bits(imax), bits(imin), bits(imin)}, bits(imax)),
              (ClockSync::OneWayDelays{imin, imax}));
}

}  // namespace
}  // namespace amberglade

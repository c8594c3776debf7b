#include "amberglade/core/VirtualClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace amberglade {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, StandsStillUntilAdvanced) {
    VirtualClock clock;
    const Duration start = clock.now();
    EXPECT_EQ(clock.now(), start);
    clock.advance(300s);
    EXPECT_EQ(clock.now() - start, 300s);
}

TEST(VirtualClock, TimersWithEqualDeadlinesFireInTheOrderTheyWereSet) {
    VirtualClock clock;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) clock.schedule(1s, [&, i] { order.push_back(i); });
    clock.advance(1s);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(VirtualClock, TimerSetDuringAdvanceFiresInTheSameAdvanceWhenDue) {
    VirtualClock clock;
    int fired = 0;
    clock.schedule(1s, [&] {
        ++fired;
        clock.schedule(1s, [&] { ++fired; });
        clock.schedule(10s, [&] { ++fired; });
    });
    clock.advance(5s);
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(clock.pendingTimers(), 1u);
}

// A cancelled callback may hold the last reference to something that cancels its own timers.
TEST(VirtualClock, ACancelledCallbackMayCancelOtherTimersAsItGoes) {
    VirtualClock clock;
    struct CancelsOnDestruction {
        std::shared_ptr<TimerHandle> timer;
        ~CancelsOnDestruction() {
            if (timer) timer->cancel();
        }
    };
    for (const bool fires : {false, true}) {
        SCOPED_TRACE(fires ? "fired" : "cancelled");
        auto holder = std::make_shared<CancelsOnDestruction>();
        holder->timer = clock.schedule(2s, [] {});
        auto first = clock.schedule(1s, [holder] {});
        holder.reset();
        if (fires) {
            clock.advance(1s);
        } else {
            first->cancel();
        }
        EXPECT_EQ(clock.pendingTimers(), 0u);
    }
}

TEST(VirtualClock, NegativeDelayFiresOnTheNextAdvance) {
    VirtualClock clock;
    bool fired = false;
    clock.schedule(-5s, [&] { fired = true; });
    clock.advance(0s);
    EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace amberglade

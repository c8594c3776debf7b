#pragma once

#include "amberglade/core/Clock.h"

#include <map>
#include <mutex>

namespace amberglade {

// A clock that stands still until the test advances it. Timers fire on the advancing thread,
// in deadline order (ties in the order they were scheduled), with `now()` set to their deadline.
class VirtualClock final : public Clock {
public:
    Duration now() const override;
    std::shared_ptr<TimerHandle> schedule(Duration delay, std::function<void()> callback) override;

    // Moves time forward by `delta`, firing every timer that comes due on the way. `afterEach` runs
    // after each fired timer, so that work it queued can settle before the next one.
    void advance(Duration delta, const std::function<void()>& afterEach = {});
    std::size_t pendingTimers() const;

private:
    class Handle;

    mutable std::mutex mutex_;
    Duration now_{std::chrono::hours(1)};
    std::uint64_t nextOrder_ = 0;
    std::multimap<std::pair<Duration, std::uint64_t>, std::function<void()>> timers_;
};

}  // namespace amberglade

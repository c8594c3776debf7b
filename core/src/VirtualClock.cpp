#include "amberglade/core/VirtualClock.h"

namespace amberglade {

class VirtualClock::Handle final : public TimerHandle {
public:
    Handle(VirtualClock& clock, std::pair<Duration, std::uint64_t> key) : clock_(clock), key_(key) {}
    void cancel() override {
        decltype(clock_.timers_)::node_type dropped;
        {
            std::lock_guard lock(clock_.mutex_);
            dropped = clock_.timers_.extract(key_);
        }
        // The callback goes here, outside the lock: what it holds may cancel other timers as it goes.
    }

private:
    VirtualClock& clock_;
    std::pair<Duration, std::uint64_t> key_;
};

Duration VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::shared_ptr<TimerHandle> VirtualClock::schedule(Duration delay, std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(now_ + std::max(delay, Duration::zero()), nextOrder_++);
    timers_.emplace(key, std::move(callback));
    return std::make_shared<Handle>(*this, key);
}

void VirtualClock::advance(Duration delta, const std::function<void()>& afterEach) {
    std::unique_lock lock(mutex_);
    const Duration target = now_ + delta;
    while (!timers_.empty() && timers_.begin()->first.first <= target) {
        auto node = timers_.extract(timers_.begin());
        now_ = node.key().first;
        lock.unlock();
        node.mapped()();
        // Dropped before the lock is taken again: what the callback holds may cancel other timers.
        node = {};
        if (afterEach) afterEach();
        lock.lock();
    }
    now_ = target;
}

std::size_t VirtualClock::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

}  // namespace amberglade

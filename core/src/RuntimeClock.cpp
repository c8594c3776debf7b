#include "RuntimeClock.h"

#include <map>
#include <mutex>
#include <utility>

namespace amberglade {

struct RuntimeClock::Callbacks {
    // Held while a callback runs and while the runtime ends, so that the end waits for it.
    std::mutex running;
    std::mutex mutex;
    std::map<std::uint64_t, std::function<void()>> waiting;
    std::uint64_t nextKey = 0;
    bool ended = false;

    void fire(std::uint64_t key) {
        const std::lock_guard runningLock(running);
        std::function<void()> callback;
        {
            const std::lock_guard lock(mutex);
            if (ended) return;
            const auto entry = waiting.find(key);
            if (entry == waiting.end()) return;
            callback = std::move(entry->second);
            waiting.erase(entry);
        }
        callback();
        // Gone before the end can start: what it captured refers to the runtime.
        callback = nullptr;
    }
};

class RuntimeClock::Handle final : public TimerHandle {
public:
    Handle(std::weak_ptr<Callbacks> callbacks, std::uint64_t key, std::shared_ptr<TimerHandle> timer)
        : callbacks_(std::move(callbacks)), key_(key), timer_(std::move(timer)) {}

    void cancel() override {
        if (timer_) timer_->cancel();
        const auto callbacks = callbacks_.lock();
        if (!callbacks) return;
        std::function<void()> removed;
        {
            const std::lock_guard lock(callbacks->mutex);
            const auto entry = callbacks->waiting.find(key_);
            if (entry == callbacks->waiting.end()) return;
            removed = std::move(entry->second);
            callbacks->waiting.erase(entry);
        }
        // `removed` goes here, unlocked: what it captured may cancel other timers as it goes.
    }

private:
    std::weak_ptr<Callbacks> callbacks_;
    std::uint64_t key_;
    std::shared_ptr<TimerHandle> timer_;
};

RuntimeClock::RuntimeClock(Clock& clock) : clock_(clock), callbacks_(std::make_shared<Callbacks>()) {}

RuntimeClock::~RuntimeClock() { end(); }

std::shared_ptr<TimerHandle> RuntimeClock::schedule(Duration delay, std::function<void()> callback) {
    std::uint64_t key = 0;
    {
        const std::lock_guard lock(callbacks_->mutex);
        if (callbacks_->ended) return std::make_shared<Handle>(std::weak_ptr<Callbacks>(), 0, nullptr);
        key = callbacks_->nextKey++;
        callbacks_->waiting.emplace(key, std::move(callback));
    }
    // The wrapped clock holds only the key: what the callback carries stays here, where the end
    // can drop it.
    auto timer = clock_.schedule(delay, [callbacks = callbacks_, key] { callbacks->fire(key); });
    return std::make_shared<Handle>(callbacks_, key, std::move(timer));
}

void RuntimeClock::end() {
    std::map<std::uint64_t, std::function<void()>> unrun;
    {
        const std::lock_guard lock(callbacks_->mutex);
        callbacks_->ended = true;
        unrun.swap(callbacks_->waiting);
    }
    // Waits out a callback that started before the end.
    { const std::lock_guard runningLock(callbacks_->running); }
    // `unrun` goes here, unlocked: what the callbacks captured may cancel others as it goes.
}

}  // namespace amberglade

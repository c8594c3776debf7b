/*
 * Gives tests a network monitor whose readings the test sends by hand. Each scripted monitor
 * shares a `Watch` with the network, and `add` makes that `Watch` the latest one, so `report`,
 * `settle` and `isCancelled` act on the monitor made last. Readings pass through the monitor's
 * queue if it has one, and otherwise run on the calling thread. The network and the `Watch` have a
 * mutex each, and the two are never held together.
 */
#include "ScriptedNetworkMonitor.h"

#include <mutex>
#include <utility>

namespace amberglade::testing {

using away::NetworkMonitor;
using away::NetworkPath;

// What one monitor was told, shared between the monitor and the network.
struct ScriptedNetwork::Watch {
    std::mutex mutex;
    // A handle of the monitor's own: the owner's queue may go before the monitor does.
    std::unique_ptr<SerialQueue> queue;
    NetworkMonitor::Handler handler;
    bool started = false;
    bool cancelled = false;

    // Returns a copy so that the caller runs the handler with the mutex free; a handler that
    // cancels its own monitor would otherwise block on it. The result is empty before `start` and
    // after `cancel`.
    NetworkMonitor::Handler liveHandler() {
        std::lock_guard lock(mutex);
        return cancelled ? nullptr : handler;
    }
    bool isCancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
};

struct ScriptedNetwork::Shared {
    std::mutex mutex;
    std::shared_ptr<Watch> latest;
    std::size_t made = 0;

    std::shared_ptr<Watch> current() {
        std::lock_guard lock(mutex);
        return latest;
    }
};

class ScriptedNetwork::Monitor final : public NetworkMonitor {
public:
    explicit Monitor(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    ~Monitor() override { cancel(); }

    void start(Handler handler) override {
        std::lock_guard lock(watch_->mutex);
        if (watch_->started || watch_->cancelled) return;
        watch_->started = true;
        watch_->handler = std::move(handler);
    }
    void cancel() override {
        std::lock_guard lock(watch_->mutex);
        // Stays set for good, so a later `start` is ignored; clearing the handler also releases
        // what it captured.
        watch_->cancelled = true;
        watch_->handler = nullptr;
    }

private:
    std::shared_ptr<Watch> watch_;
};

// A monitor that never reports has nothing to remember either.
class SilentMonitor final : public NetworkMonitor {
public:
    void start(Handler) override {}
    void cancel() override {}
};

ScriptedNetwork::ScriptedNetwork() : shared_(std::make_shared<Shared>()) {}

away::MakeNetworkMonitor ScriptedNetwork::maker() const {
    // Captures a copy, which shares the same state, so the returned function still works after
    // this object is gone.
    return [network = *this](SerialQueue& queue) { return network.add(&queue); };
}

std::unique_ptr<NetworkMonitor> ScriptedNetwork::monitor() const { return add(nullptr); }

away::MakeNetworkMonitor ScriptedNetwork::silent() {
    return [](SerialQueue&) { return std::make_unique<SilentMonitor>(); };
}

std::unique_ptr<NetworkMonitor> ScriptedNetwork::add(SerialQueue* queue) const {
    auto watch = std::make_shared<Watch>();
    if (queue) watch->queue.reset(new SerialQueue(SerialQueue::sharing(*queue)));
    {
        std::lock_guard lock(shared_->mutex);
        shared_->latest = watch;
        ++shared_->made;
    }
    return std::make_unique<Monitor>(std::move(watch));
}

bool ScriptedNetwork::report(NetworkPath path) const {
    const auto watch = shared_->current();
    if (!watch || watch->isCancelled()) return false;
    if (!watch->queue) {
        // Before `start` there is no handler: the reading is dropped, and the result is still
        // true.
        if (const auto handler = watch->liveHandler()) handler(path);
        return true;
    }
    // Read on the queue: the monitor's owner starts it there, maybe just after making it.
    watch->queue->async([watch, path = std::move(path)] {
        if (const auto handler = watch->liveHandler()) handler(path);
    });
    return true;
}

bool ScriptedNetwork::settle() const {
    const auto watch = shared_->current();
    if (!watch || !watch->queue) return false;
    // The queue is serial, so an empty block run with `sync` returns once the work queued before
    // it is done.
    watch->queue->sync([] {});
    return true;
}

std::size_t ScriptedNetwork::monitorsMade() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->made;
}

bool ScriptedNetwork::isCancelled() const {
    const auto watch = shared_->current();
    return watch && watch->isCancelled();
}

}  // namespace amberglade::testing

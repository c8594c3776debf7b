#pragma once

#include "amberglade/core/Clock.h"

#include <cstdint>
#include <memory>

namespace amberglade {

// What a runtime given another's clock (a virtual one, the boot clock, a driven main queue's timer
// thread) schedules on: that clock may outlive the runtime, and the callbacks it holds carry the
// runtime's queues, which must go before the runtime's io_context does. `end()`, called by the
// runtime once its threads have stopped, drops every callback not yet run on the calling thread and
// waits for one that is running; a callback scheduled after it is dropped at once.
// Thread-safe; never throws but for what the wrapped clock throws.
class RuntimeClock final : public Clock {
public:
    explicit RuntimeClock(Clock& clock);
    ~RuntimeClock() override;
    RuntimeClock(const RuntimeClock&) = delete;
    RuntimeClock& operator=(const RuntimeClock&) = delete;

    Clock& wrapped() { return clock_; }
    Duration now() const override { return clock_.now(); }
    std::shared_ptr<TimerHandle> schedule(Duration delay, std::function<void()> callback) override;
    void end();

private:
    struct Callbacks;
    class Handle;

    Clock& clock_;
    std::shared_ptr<Callbacks> callbacks_;
};

}  // namespace amberglade

#pragma once

#include "amberglade/core/Clock.h"
#include "amberglade/core/FileDescriptor.h"

#include <memory>
#include <thread>

namespace amberglade {

// A clock that keeps counting while this computer sleeps: `now()` reads CLOCK_BOOTTIME, and a
// timer whose deadline passed during a suspend fires as soon as the computer wakes, where a steady
// clock would add the time asleep to its wait. For deadlines the user reckons in wall time
// (pairing codes, watchdogs that must end a state however long the lid was shut).
//
// Each clock has one thread of its own on which every callback runs, one at a time, in deadline
// order (equal deadlines in the order they were scheduled), without the clock's lock held, so a
// callback may schedule and cancel. Callbacks must not throw. Any thread may call `now`,
// `schedule` and cancel a handle; a handle may outlive its clock. Destroying the clock stops and
// joins its thread, waiting for a callback that runs; callbacks still pending then never run. The
// clock must not be destroyed from one of its own callbacks.
class BootClock final : public Clock {
public:
    // Throws std::system_error when the system gives no timer, event descriptor or thread.
    BootClock();
    ~BootClock() override;
    BootClock(const BootClock&) = delete;
    BootClock& operator=(const BootClock&) = delete;

    // The process's clock, never destroyed: timers may still be scheduled while statics go at exit.
    static BootClock& shared();

    Duration now() const override;
    std::shared_ptr<TimerHandle> schedule(Duration delay, std::function<void()> callback) override;

private:
    struct Timers;
    class Handle;

    void serve();
    // Sleeps until the earliest deadline or a wake-up; false once the clock ends.
    bool waitForWork();
    void runDueCallbacks();
    void armForEarliestDeadline();

    std::shared_ptr<Timers> timers_;
    FileDescriptor deadlineTimer_;
    FileDescriptor wakeUp_;
    std::thread thread_;
};

}  // namespace amberglade

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace amberglade {

using Duration = std::chrono::nanoseconds;

// Whole milliseconds, halves away from zero: how log lines and status texts write durations.
constexpr long long roundedMilliseconds(Duration duration) {
    const auto nanoseconds = duration.count();
    const auto half = nanoseconds < 0 ? -500'000 : 500'000;
    return (nanoseconds + half) / 1'000'000;
}

// A scheduled callback that can be called off. Cancelling after the callback started has no effect.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    virtual void cancel() = 0;
};

// The one source of time for timers and bookkeeping, so tests can run long timings in virtual time.
// `schedule` calls its callback once, on a thread of the clock's choosing; callers hop to their own queue.
class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary origin.
    virtual Duration now() const = 0;
    virtual std::shared_ptr<TimerHandle> schedule(Duration delay, std::function<void()> callback) = 0;

    double uptimeSeconds() const { return std::chrono::duration<double>(now()).count(); }
};

// Nanoseconds of CLOCK_MONOTONIC: the host's time on the wire.
std::uint64_t uptimeNanoseconds();

// Nanoseconds of CLOCK_BOOTTIME, for deadlines that must count through suspend.
std::uint64_t boottimeNanoseconds();

template <class Rep, class Period>
constexpr Duration toDuration(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<Duration>(d);
}

inline Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

}  // namespace amberglade

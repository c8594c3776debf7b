#pragma once

#include <chrono>

#include <sys/resource.h>

namespace amberglade::bench {

// CPU time of the whole process, every thread included (user and system), in seconds.
inline double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall and whole-process CPU time since it was made.
class CpuMeter {
public:
    CpuMeter() : wallStart_(std::chrono::steady_clock::now()), cpuStart_(processCpuSeconds()) {}

    double wallSeconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart_).count();
    }
    double cpuSeconds() const { return processCpuSeconds() - cpuStart_; }

private:
    std::chrono::steady_clock::time_point wallStart_;
    double cpuStart_;
};

}  // namespace amberglade::bench

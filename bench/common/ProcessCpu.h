#pragma once

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace amberglade::bench {

// CPU time of the whole process, every thread included (user and system), in seconds.
inline double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU time of another process (a child this process started), every thread included, in seconds;
// 0 once it is gone.
inline double processCpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields after it are fixed.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return 0;
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field) fields >> skipped;
    unsigned long long userTicks = 0;
    unsigned long long systemTicks = 0;
    fields >> userTicks >> systemTicks;
    return static_cast<double>(userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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

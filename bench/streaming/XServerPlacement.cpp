/*
 * Reads a CPU list from the environment, pins each thread of a running X server to it and reports
 * whether those CPUs overlap the benchmark's own. The calling thread's affinity is read first;
 * with no list set, nothing is changed and that affinity is what gets reported. Otherwise the
 * parsed set is applied thread by thread, then written back as a list for the result.
 */
#include "XServerPlacement.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace amberglade::bench {
namespace {

// Takes comma-separated numbers and ranges: "0-1,6" is cut into "0-1" and "6" and sets CPUs 0, 1
// and 6.
cpu_set_t parseCpuList(const std::string& list) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(at, end - at);
        const std::size_t dash = item.find('-');
        try {
            const int first = std::stoi(item.substr(0, dash));
            const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
            // A cpu_set_t has no room from CPU_SETSIZE up. out_of_range is a logic_error, like
            // what stoi throws, so one catch covers them all.
            if (first < 0 || last < first || last >= CPU_SETSIZE) throw std::out_of_range(item);
            for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &cpus);
        } catch (const std::logic_error&) {
            throw std::runtime_error("AMBERGLADE_BENCH_XSERVER_CPUS is not a CPU list: " + list);
        }
        at = end + 1;
    }
    if (CPU_COUNT(&cpus) == 0) throw std::runtime_error("AMBERGLADE_BENCH_XSERVER_CPUS names no CPU");
    return cpus;
}

std::string listOf(const cpu_set_t& cpus) {
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &cpus)) continue;
        // Folds a run into one item, so CPUs 0, 1 and 6 give "0-1,6"; the loop then resumes after
        // the run's end.
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &cpus)) ++last;
        if (!list.empty()) list += ',';
        list += std::to_string(cpu);
        if (last > cpu) list += '-' + std::to_string(last);
        cpu = last;
    }
    return list;
}

cpu_set_t affinityOf(pid_t pid) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(pid, sizeof cpus, &cpus) != 0) {
        throw std::runtime_error(std::string("reading a CPU affinity failed: ") + std::strerror(errno));
    }
    return cpus;
}

}  // namespace

std::string XServerPlacement::note() const {
    return apart ? ", X server on CPUs " + cpus + " apart" : ", X server sharing the benchmark's CPUs " + cpus;
}

XServerPlacement placeXServer(pid_t pid) {
    const cpu_set_t own = affinityOf(0);
    const char* wanted = std::getenv("AMBERGLADE_BENCH_XSERVER_CPUS");
    if (wanted == nullptr || *wanted == '\0') return XServerPlacement{false, listOf(own)};

    const cpu_set_t cpus = parseCpuList(wanted);
    // Threads the server already has keep their own mask; later ones inherit it from these.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        // Each entry is named after a thread ID, and sched_setaffinity changes just that thread.
        const pid_t thread = static_cast<pid_t>(std::stol(task.path().filename().string()));
        if (::sched_setaffinity(thread, sizeof cpus, &cpus) != 0) {
            throw std::runtime_error(std::string("pinning the X server failed: ") + std::strerror(errno));
        }
    }
    cpu_set_t shared;
    CPU_AND(&shared, &cpus, &own);
    // With the benchmark on 3-7, a list of "2" is apart, while "2-3" shares CPU 3 and is not.
    return XServerPlacement{CPU_COUNT(&shared) == 0, listOf(cpus)};
}

}  // namespace amberglade::bench

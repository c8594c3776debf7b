#pragma once

#include <sys/types.h>

#include <string>

namespace amberglade::bench {

// Where the benchmark's X server runs. A child inherits the benchmark's pinning, so by default the
// X server competes with the host's capture, encoder and network threads for the same cores (a 4K
// stream then runs markedly slower than with the X server on a core of its own). Naming CPUs in
// AMBERGLADE_BENCH_XSERVER_CPUS (as taskset takes them: "2", "0-1,6") moves it onto those.
struct XServerPlacement {
    bool apart = false;  // none of its CPUs is one the benchmark may use
    std::string cpus;    // where it may run, as a list

    // ", X server on CPUs 2 apart" or ", X server sharing the benchmark's CPUs 3-7".
    std::string note() const;
};

// Pins every thread of the X server `pid` as the environment asks and says where it runs. Throws
// std::runtime_error for a list it cannot read or apply.
XServerPlacement placeXServer(pid_t pid);

}  // namespace amberglade::bench

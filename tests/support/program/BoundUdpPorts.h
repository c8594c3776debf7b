#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace amberglade::testing {

// The ports of the UDP sockets that process `pid` holds bound to every address (IPv4 or IPv6), as
// /proc tells them now; empty when it holds none or has ended. Reads only this network namespace's
// tables, which are the ones the process's sockets are in when it is the test's own child.
std::vector<std::uint16_t> wildcardUdpPortsOf(pid_t pid);

}  // namespace amberglade::testing

#pragma once

#include "amberglade/away/NetworkPath.h"

#include <optional>

namespace amberglade::away {

// A non-blocking NETLINK_ROUTE socket that hears of every change to links, IPv4 and IPv6 addresses
// and IPv4 and IPv6 routes, for the caller to own; -1 when the kernel refuses one (errno tells why).
int openRouteChangeListener();

// The kernel's links, addresses and routes, read with one dump each over a socket of its own. The
// kernel answers from memory, but a stuck socket holds each dump up to its receive limit of a
// second, so call it off the queues. None when a dump fails or its answer does not fit the bounded
// buffer.
std::optional<NetworkFacts> readNetworkFacts();

}  // namespace amberglade::away

#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace amberglade::testing {

// A name lookup for the rendezvous tests: "rendezvous.test" and "other.test" are 127.0.0.1, address
// literals go through as they are, nothing else resolves, so no test asks the machine's resolver.
std::vector<sockaddr_storage> loopbackLookup(const std::string& host, const std::string& service,
                                             const addrinfo& hints);

}  // namespace amberglade::testing

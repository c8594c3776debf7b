#pragma once

#include "amberglade/connectivity/TransportAddress.h"
#include "amberglade/core/Clock.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::connectivity {

// The NAT64 prefix of an IPv6-only network (RFC 7050: the AAAA answers for "ipv4only.arpa" hold
// 192.0.0.170 or 192.0.0.171 at one of RFC 6052's positions), and the addresses it synthesizes.
// glibc's resolver synthesizes nothing itself, so this stands in for it.
class Nat64Translator {
public:
    // The AAAA answers (16-byte addresses) for a host name; empty when there are none or the lookup
    // failed. Blocks. Tests inject their own and never reach the machine's resolver.
    using Lookup = std::function<std::vector<Bytes>(const std::string& host)>;

    static constexpr Duration prefixLifetime = std::chrono::seconds(10);

    Nat64Translator(Lookup lookup, Clock& clock);

    // The synthesized IPv6 address with the same port; none for IPv6 addresses, without a prefix, and
    // (without a lookup) for loopback, link-local, multicast and unspecified IPv4 addresses. Any
    // thread; blocks on the lookup when the prefix found (or not found) last is older than 10 s.
    std::optional<TransportAddress> translate(const TransportAddress& address);

    // The process's translator on the system resolver (getaddrinfo, AF_INET6 only).
    static Nat64Translator& system();

    // RFC 6052 section 2.2: the length of the prefix under which `answer` (16 bytes) holds
    // 192.0.0.170 or 192.0.0.171, if it holds one.
    static std::optional<int> prefixLengthOf(const Bytes& answer);
    // RFC 6052 section 2.2: `ipv4` (4 bytes) embedded under the first `length` bits of `prefix`.
    static Bytes synthesize(const Bytes& prefix, int length, const Bytes& ipv4);

private:
    struct Prefix {
        Bytes bytes;     // 16 bytes, zero past `length`
        int length = 0;  // 32, 40, 48, 56, 64 or 96
    };
    std::optional<Prefix> currentPrefix();

    Lookup lookup_;
    Clock& clock_;
    std::mutex mutex_;
    std::optional<Duration> checkedAt_;
    std::optional<Prefix> prefix_;
};

}  // namespace amberglade::connectivity

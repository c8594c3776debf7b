#include "amberglade/connectivity/Nat64.h"

#include "amberglade/core/SerialQueue.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace amberglade::connectivity {
namespace {

// The name a DNS64 resolver synthesizes addresses for, and the two addresses it answers with.
constexpr const char* discoveryHost = "ipv4only.arpa";
const std::array<Bytes, 2> wellKnownIPv4s = {Bytes{192, 0, 0, 170}, Bytes{192, 0, 0, 171}};

// The /96 form is by far the most common, so it is tried first.
constexpr std::array<int, 6> prefixLengths = {96, 64, 56, 48, 40, 32};
// Bits 64 to 71 stay zero in every synthesized address; the IPv4 address flows around them.
constexpr std::size_t reservedOctet = 8;

std::array<std::size_t, 4> embeddedPositions(int prefixLength) {
    std::array<std::size_t, 4> positions{};
    std::size_t index = static_cast<std::size_t>(prefixLength) / 8;
    for (auto& position : positions) {
        if (index == reservedOctet) ++index;
        position = index++;
    }
    return positions;
}

bool isIPv4Mapped(const Bytes& ipv6) {
    return std::all_of(ipv6.begin(), ipv6.begin() + 10, [](std::uint8_t byte) { return byte == 0; }) &&
           ipv6[10] == 0xff && ipv6[11] == 0xff;
}

// Addresses that never leave this host or this link, which no NAT64 gateway would carry.
bool staysLocal(const Bytes& ipv4) {
    const bool loopback = ipv4[0] == 127;
    const bool linkLocal = ipv4[0] == 169 && ipv4[1] == 254;
    const bool multicast = (ipv4[0] & 0xf0) == 0xe0;
    const bool unspecified = std::all_of(ipv4.begin(), ipv4.end(), [](std::uint8_t byte) { return byte == 0; });
    return loopback || linkLocal || multicast || unspecified;
}

// Without AI_V4MAPPED glibc answers only real AAAA records.
std::vector<Bytes> resolveIPv6(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answers = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &answers) != 0) return {};
    std::vector<Bytes> addresses;
    for (const addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
        if (answer->ai_family != AF_INET6 || answer->ai_addr == nullptr) continue;
        sockaddr_in6 ipv6{};
        std::memcpy(&ipv6, answer->ai_addr, sizeof ipv6);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ipv6.sin6_addr);
        addresses.emplace_back(bytes, bytes + sizeof ipv6.sin6_addr);
    }
    freeaddrinfo(answers);
    return addresses;
}

}  // namespace

Nat64Translator::Nat64Translator(Lookup lookup, Clock& clock) : lookup_(std::move(lookup)), clock_(clock) {}

Nat64Translator& Nat64Translator::system() {
    // Never destroyed: translations may still run on worker threads while static objects are torn down.
    static auto* translator = new Nat64Translator(resolveIPv6, Runtime::shared().clock());
    return *translator;
}

std::optional<TransportAddress> Nat64Translator::translate(const TransportAddress& address) {
    if (!address.isIPv4() || staysLocal(address.ip)) return std::nullopt;
    const auto prefix = currentPrefix();
    if (!prefix) return std::nullopt;
    return TransportAddress{synthesize(prefix->bytes, prefix->length, address.ip), address.port};
}

std::optional<int> Nat64Translator::prefixLengthOf(const Bytes& answer) {
    if (answer.size() != 16) return std::nullopt;
    for (const int length : prefixLengths) {
        if (length < 96 && answer[reservedOctet] != 0) continue;
        Bytes embedded;
        for (const auto position : embeddedPositions(length)) embedded.push_back(answer[position]);
        if (std::find(wellKnownIPv4s.begin(), wellKnownIPv4s.end(), embedded) != wellKnownIPv4s.end()) return length;
    }
    return std::nullopt;
}

Bytes Nat64Translator::synthesize(const Bytes& prefix, int length, const Bytes& ipv4) {
    Bytes address(16, 0);
    std::copy_n(prefix.begin(), std::min(prefix.size(), static_cast<std::size_t>(length) / 8), address.begin());
    const auto positions = embeddedPositions(length);
    for (std::size_t i = 0; i < positions.size() && i < ipv4.size(); ++i) address[positions[i]] = ipv4[i];
    return address;
}

std::optional<Nat64Translator::Prefix> Nat64Translator::currentPrefix() {
    {
        std::lock_guard lock(mutex_);
        if (checkedAt_ && clock_.now() - *checkedAt_ < prefixLifetime) return prefix_;
    }
    // The lookup blocks on the network, so it runs without the mutex; two callers
    // racing past an expired prefix both look it up, which costs one extra query at worst.
    std::optional<Prefix> found;
    for (const auto& answer : lookup_(discoveryHost)) {
        // An IPv4-mapped answer would pass for the /96 prefix ::ffff:0:0.
        if (answer.size() != 16 || isIPv4Mapped(answer)) continue;
        if (const auto length = prefixLengthOf(answer)) {
            Bytes bytes(16, 0);
            std::copy_n(answer.begin(), *length / 8, bytes.begin());
            found = Prefix{std::move(bytes), *length};
            break;
        }
    }
    std::lock_guard lock(mutex_);
    checkedAt_ = clock_.now();
    prefix_ = found;
    return found;
}

}  // namespace amberglade::connectivity

#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace amberglade {

// A closed range of protocol versions, both ends included.
struct VersionRange {
    std::uint16_t lowerBound = 0;
    std::uint16_t upperBound = 0;

    constexpr bool contains(std::uint16_t version) const { return lowerBound <= version && version <= upperBound; }
    bool operator==(const VersionRange&) const = default;
};

namespace WireProtocol {

inline constexpr std::uint16_t version = 1;
inline constexpr VersionRange supportedVersions{1, 1};
inline constexpr std::uint16_t defaultPort = 47820;
inline constexpr std::string_view alpn = "amberglade/1";
inline constexpr std::string_view serviceType = "_amberglade._udp";
// The largest payload one frame may announce.
inline constexpr std::size_t maximumPayloadSize = 16'777'216;

// Keys of the service's TXT record.
namespace ServiceKey {
inline constexpr std::string_view hostID = "id";
inline constexpr std::string_view protocolVersion = "v";
inline constexpr std::string_view displayCount = "d";
}  // namespace ServiceKey

}  // namespace WireProtocol
}  // namespace amberglade

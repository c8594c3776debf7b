#pragma once

#include "amberglade/connectivity/TransportAddress.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace amberglade::connectivity {

// What one path agent tells the other before the checks: its user fragment, check password and
// candidates, as a small JSON record.
struct PathDescription {
    struct Candidate {
        enum class Kind { host, serverReflexive, relayed };

        Kind kind = Kind::host;
        std::string ip;  // ipText form: no brackets, no zone
        std::uint16_t port = 0;
        std::uint32_t priority = 0;

        // ip and port from `address`, priority after RFC 8445 with component 1.
        static Candidate make(Kind kind, const TransportAddress& address);
        // None when `ip` is not an IP literal.
        std::optional<TransportAddress> address() const;

        static const char* rawValue(Kind kind);
        // Exact, case-sensitive.
        static std::optional<Kind> kindFromRawValue(const std::string& text);

        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    // Any malformed JSON, a missing or null key, a value of the wrong type or out of range, an
    // unknown kind.
    class DecodingError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    std::string ufrag;
    std::string password;
    std::vector<Candidate> candidates;

    // Keys in the order "ufrag", "password", "candidates", and "kind", "ip", "port", "priority" in each
    // candidate: hence the insertion-ordered JSON type.
    nlohmann::ordered_json toJSON() const;
    // Keys in any order, unknown keys ignored. Throw DecodingError.
    static PathDescription fromJSON(const nlohmann::json& json);
    static PathDescription fromJSON(const nlohmann::ordered_json& json);
    // Throws DecodingError, also for text that is not JSON.
    static PathDescription fromJSONText(std::string_view text);

    friend bool operator==(const PathDescription&, const PathDescription&) = default;
};

}  // namespace amberglade::connectivity

template <>
struct std::hash<amberglade::connectivity::PathDescription::Candidate> {
    std::size_t operator()(const amberglade::connectivity::PathDescription::Candidate& candidate) const noexcept;
};

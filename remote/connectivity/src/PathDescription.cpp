#include "amberglade/connectivity/PathDescription.h"

#include <array>
#include <limits>

namespace amberglade::connectivity {
namespace {

using Candidate = PathDescription::Candidate;

constexpr std::array kindNames{"host", "serverReflexive", "relayed"};
// RFC 8445 type preferences, indexed like the kinds.
constexpr std::array<std::uint32_t, 3> typePreferences{126, 100, 0};

[[noreturn]] void fail(const std::string& problem) { throw PathDescription::DecodingError(problem); }

template <class Json>
const Json& member(const Json& object, const char* key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) fail(where + "lacks \"" + key + "\"");
    if (found->is_null()) fail(where + "\"" + key + "\" is null");
    return *found;
}

template <class Json>
std::string string(const Json& object, const char* key, const std::string& where) {
    const Json& value = member(object, key, where);
    if (!value.is_string()) fail(where + "\"" + key + "\" is not a string");
    return value.template get<std::string>();
}

// get<> wraps out-of-range numbers silently, so the range is checked on the 64-bit value. Numbers built
// in code are signed even when not negative; parsed ones are unsigned unless negative.
template <class Json>
std::uint64_t unsignedInteger(const Json& object, const char* key, std::uint64_t maximum, const std::string& where) {
    const Json& value = member(object, key, where);
    const bool nonNegative =
        value.is_number_unsigned() || (value.is_number_integer() && value.template get<std::int64_t>() >= 0);
    if (!nonNegative || value.template get<std::uint64_t>() > maximum) {
        fail(where + "\"" + key + "\" is not an integer in 0..." + std::to_string(maximum));
    }
    return value.template get<std::uint64_t>();
}

template <class Json>
Candidate decodeCandidate(const Json& object, std::size_t index) {
    const std::string where = "candidate " + std::to_string(index) + " ";
    if (!object.is_object()) fail(where + "is not an object");
    const std::string kindText = string(object, "kind", where);
    const auto kind = Candidate::kindFromRawValue(kindText);
    if (!kind) fail(where + "has the unknown kind \"" + kindText + "\"");
    Candidate candidate;
    candidate.kind = *kind;
    candidate.ip = string(object, "ip", where);
    candidate.port =
        static_cast<std::uint16_t>(unsignedInteger(object, "port", std::numeric_limits<std::uint16_t>::max(), where));
    candidate.priority = static_cast<std::uint32_t>(
        unsignedInteger(object, "priority", std::numeric_limits<std::uint32_t>::max(), where));
    return candidate;
}

template <class Json>
PathDescription decode(const Json& object) {
    const std::string where = "the description ";
    if (!object.is_object()) fail(where + "is not an object");
    PathDescription description;
    description.ufrag = string(object, "ufrag", where);
    description.password = string(object, "password", where);
    const Json& candidates = member(object, "candidates", where);
    if (!candidates.is_array()) fail(where + "\"candidates\" is not an array");
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        description.candidates.push_back(decodeCandidate(candidates[i], i));
    }
    return description;
}

}  // namespace

Candidate Candidate::make(Kind kind, const TransportAddress& address) {
    const std::uint32_t localPreference = address.isIPv4() ? 65534 : 65535;
    const std::uint32_t priority =
        (typePreferences[static_cast<std::size_t>(kind)] << 24) | (localPreference << 8) | 255;
    return {kind, address.ipText(), address.port, priority};
}

std::optional<TransportAddress> Candidate::address() const { return TransportAddress::fromText(ip, port); }

const char* Candidate::rawValue(Kind kind) { return kindNames[static_cast<std::size_t>(kind)]; }

std::optional<Candidate::Kind> Candidate::kindFromRawValue(const std::string& text) {
    for (std::size_t i = 0; i < kindNames.size(); ++i) {
        if (text == kindNames[i]) return static_cast<Kind>(i);
    }
    return std::nullopt;
}

nlohmann::ordered_json PathDescription::toJSON() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Candidate& candidate : candidates) {
        list.push_back({{"kind", Candidate::rawValue(candidate.kind)},
                        {"ip", candidate.ip},
                        {"port", candidate.port},
                        {"priority", candidate.priority}});
    }
    return {{"ufrag", ufrag}, {"password", password}, {"candidates", std::move(list)}};
}

PathDescription PathDescription::fromJSON(const nlohmann::json& json) { return decode(json); }

PathDescription PathDescription::fromJSON(const nlohmann::ordered_json& json) { return decode(json); }

PathDescription PathDescription::fromJSONText(std::string_view text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) fail("the description is not JSON");
    return decode(json);
}

}  // namespace amberglade::connectivity

std::size_t std::hash<amberglade::connectivity::PathDescription::Candidate>::operator()(
    const amberglade::connectivity::PathDescription::Candidate& candidate) const noexcept {
    using amberglade::connectivity::PathDescription;
    std::size_t seed = 0;
    const auto combine = [&seed](std::size_t value) {
        seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    };
    combine(std::hash<std::string_view>{}(PathDescription::Candidate::rawValue(candidate.kind)));
    combine(std::hash<std::string>{}(candidate.ip));
    combine(std::hash<std::uint16_t>{}(candidate.port));
    combine(std::hash<std::uint32_t>{}(candidate.priority));
    return seed;
}

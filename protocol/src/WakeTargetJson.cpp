/*
 * Turns a wake target into JSON text and back, with the hardware address as Base64 because JSON
 * holds no raw bytes. Reading yields either a complete target or nothing, and ignores unknown
 * keys.
 */
#include "amberglade/core/Base64.h"
#include "amberglade/protocol/Message.h"

#include <nlohmann/json.hpp>

namespace amberglade {

std::string WakeTarget::json() const {
    nlohmann::json object{{"hardwareAddress", Base64::encode(hardwareAddress)}, {"address", address}};
    if (broadcast) object["broadcast"] = *broadcast;
    return object.dump();
}

std::optional<WakeTarget> WakeTarget::fromJson(std::string_view text) {
    // With exceptions off, malformed text gives a discarded value, which fails the object check
    // below.
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    const auto hardwareAddress = object.find("hardwareAddress");
    const auto address = object.find("address");
    if (hardwareAddress == object.end() || !hardwareAddress->is_string() || address == object.end() ||
        !address->is_string()) {
        return std::nullopt;
    }
    auto bytes = Base64::decode(hardwareAddress->get<std::string>());
    if (!bytes) return std::nullopt;

    WakeTarget target{std::move(*bytes), address->get<std::string>(), std::nullopt};
    // A missing or null broadcast leaves the field empty; another non-string, such as 5, rejects
    // the whole target.
    if (const auto broadcast = object.find("broadcast"); broadcast != object.end() && !broadcast->is_null()) {
        if (!broadcast->is_string()) return std::nullopt;
        target.broadcast = broadcast->get<std::string>();
    }
    return target;
}

}  // namespace amberglade

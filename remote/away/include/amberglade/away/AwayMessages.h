#pragma once

#include "amberglade/connectivity/PathDescription.h"
#include "amberglade/core/Bytes.h"
#include "amberglade/core/Clock.h"
#include "amberglade/identity/Date.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

// The two bodies that travel sealed between a Viewer and the host through the rendezvous service, as
// JSON objects. Plain values: copy them freely between threads.
namespace amberglade::away {

// The current wall-clock time; tests put in their own.
using WallClock = std::function<identity::Date()>;

// Text that is not JSON, a body that is not an object, a required key missing, null or of the wrong
// type, or a bad nested path description.
class MessageDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A Viewer's offer: its candidates, when it was built, and on a network change the session it continues.
struct AwayOffer {
    static constexpr std::int64_t currentVersion = 1;
    // How far "sentAt" may lie from now, either way, for the offer to count.
    static constexpr Duration freshness = std::chrono::minutes(2);

    std::int64_t version = currentVersion;  // decoding keeps whatever number came; the host checks it
    connectivity::PathDescription path;
    identity::Date sentAt;
    // The user fragment of the link's first offer; absent in that first offer.
    std::optional<std::string> continues;

    AwayOffer() = default;
    AwayOffer(connectivity::PathDescription path, identity::Date sentAt,
              std::optional<std::string> continues = std::nullopt);

    // Less than 120 s from now in either direction; exactly 120 s is too far.
    bool isFresh(const WallClock& now = identity::Date::now) const;

    // Keys "version", "path", "sentAt" (seconds since 2001-01-01 UTC, fraction kept) and "continues"
    // only when present.
    nlohmann::ordered_json toJSON() const;
    // UTF-8 JSON text. Throws nlohmann::json::type_error when a string is not valid UTF-8.
    Bytes encoded() const;
    // Keys in any order, unknown keys ignored, a null "continues" read as absent. Throws MessageDecodingError.
    static AwayOffer fromJSON(const nlohmann::json& json);
    static AwayOffer decode(ByteView text);

    friend bool operator==(const AwayOffer&, const AwayOffer&) = default;
};

// The host's answer: its candidates and the user fragment of the offer it answers.
struct AwayAnswer {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;  // decoding keeps whatever number came; the Viewer ignores it
    connectivity::PathDescription path;
    std::string inReplyTo;

    AwayAnswer() = default;
    AwayAnswer(connectivity::PathDescription path, const AwayOffer& replyingTo);

    // Exact, case-sensitive comparison with the offer's user fragment.
    bool isReply(const AwayOffer& offer) const;

    nlohmann::ordered_json toJSON() const;
    // UTF-8 JSON text. Throws nlohmann::json::type_error when a string is not valid UTF-8.
    Bytes encoded() const;
    // Keys in any order, unknown keys ignored. Throws MessageDecodingError.
    static AwayAnswer fromJSON(const nlohmann::json& json);
    static AwayAnswer decode(ByteView text);

    friend bool operator==(const AwayAnswer&, const AwayAnswer&) = default;
};

}  // namespace amberglade::away

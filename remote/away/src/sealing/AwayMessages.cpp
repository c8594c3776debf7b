/*
 * Turns offers and answers into JSON text and back, and ties each answer to the offer it replies
 * to. Encoding goes through toJSON; decoding parses the text and hands it to fromJSON, which reads
 * the fields through shared helpers that report a problem as a MessageDecodingError naming the
 * body and the field. Fields it does not know are ignored. The version is read and kept but not
 * compared with a supported one here.
 */
#include "amberglade/away/AwayMessages.h"

#include <cmath>
#include <limits>
#include <utility>

namespace amberglade::away {
namespace {

using Json = nlohmann::json;

[[noreturn]] void fail(const std::string& problem) { throw MessageDecodingError(problem); }

// A null value counts as missing. The returned reference points into the object, which must
// outlive it.
const Json& required(const Json& object, const char* key, const char* body) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) fail(std::string(body) + " lacks \"" + key + "\"");
    return *found;
}

std::int64_t version(const Json& object, const char* body) {
    const Json& value = required(object, "version", body);
    // Parsed numbers that are not negative come back unsigned, and may not fit the signed type.
    if (value.is_number_unsigned()) {
        // The cast below would turn a larger value negative: 9223372036854775808, one above the
        // signed maximum, is refused here. A negative number such as -1 skips this branch and is
        // returned at the end; 1.0 is parsed as floating point and refused.
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(std::string(body) + " has a \"version\" out of range");
        }
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (!value.is_number_integer()) fail(std::string(body) + " has a \"version\" that is not an integer");
    return value.get<std::int64_t>();
}

std::string string(const Json& value, const char* key, const char* body) {
    if (!value.is_string()) fail(std::string(body) + " has a \"" + key + "\" that is not a string");
    return value.get<std::string>();
}

// Rewraps the path's own decoding error, so that callers see the same error type for a bad path as
// for other bad fields.
connectivity::PathDescription path(const Json& object, const char* body) {
    try {
        return connectivity::PathDescription::fromJSON(required(object, "path", body));
    } catch (const connectivity::PathDescription::DecodingError& error) {
        fail(std::string(body) + " has a bad \"path\": " + error.what());
    }
}

const Json& object(const Json& json, const char* body) {
    if (!json.is_object()) fail(std::string(body) + " is not a JSON object");
    return json;
}

Json parsed(ByteView text, const char* body) {
    // The last argument turns exceptions off: bad text comes back as a discarded value, which the
    // next line turns into our own error.
    Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded()) fail(std::string(body) + " is not JSON");
    return json;
}

// An ordered_json writes its keys in the order they were set, so equal bodies give the same text.
Bytes bytesOfJSON(const nlohmann::ordered_json& json) { return bytesOf(json.dump()); }

}  // namespace

AwayOffer::AwayOffer(connectivity::PathDescription offered, identity::Date sent,
                     std::optional<std::string> continuesOffer)
    : path(std::move(offered)), sentAt(sent), continues(std::move(continuesOffer)) {}

bool AwayOffer::isFresh(const WallClock& now) const {
    // The distance is absolute because the two clocks may disagree in either direction: an offer
    // stamped 10 seconds ahead of us is as fresh as one 10 seconds old. An offer exactly at the
    // limit is no longer fresh.
    const std::chrono::duration<double> apart(
        std::abs(now().secondsSinceReferenceDate - sentAt.secondsSinceReferenceDate));
    return apart < freshness;
}

nlohmann::ordered_json AwayOffer::toJSON() const {
    nlohmann::ordered_json json;
    json["version"] = version;
    json["path"] = path.toJSON();
    json["sentAt"] = sentAt.secondsSinceReferenceDate;
    if (continues) json["continues"] = *continues;
    return json;
}

Bytes AwayOffer::encoded() const { return bytesOfJSON(toJSON()); }

AwayOffer AwayOffer::fromJSON(const nlohmann::json& json) {
    constexpr const char* body = "the offer";
    const Json& fields = object(json, body);
    AwayOffer offer;
    // The qualification is needed: inside this member function a bare version or path names the
    // offer's field and hides the helper.
    offer.version = away::version(fields, body);
    offer.path = away::path(fields, body);
    const Json& sentAtValue = required(fields, "sentAt", body);
    if (!sentAtValue.is_number()) fail(std::string(body) + " has a \"sentAt\" that is not a number");
    offer.sentAt = identity::Date{sentAtValue.get<double>()};
    // Optional: absent and null both leave it empty, but a value of another type is still an
    // error.
    if (const auto found = fields.find("continues"); found != fields.end() && !found->is_null()) {
        offer.continues = string(*found, "continues", body);
    }
    return offer;
}

AwayOffer AwayOffer::decode(ByteView text) { return fromJSON(parsed(text, "the offer")); }

AwayAnswer::AwayAnswer(connectivity::PathDescription answered, const AwayOffer& replyingTo)
    : path(std::move(answered)), inReplyTo(replyingTo.path.ufrag) {}

// The offer's ufrag serves as its identifier, so a reply is recognised by that alone, whatever the
// rest of the answer says.
bool AwayAnswer::isReply(const AwayOffer& offer) const { return inReplyTo == offer.path.ufrag; }

nlohmann::ordered_json AwayAnswer::toJSON() const {
    nlohmann::ordered_json json;
    json["version"] = version;
    json["path"] = path.toJSON();
    json["inReplyTo"] = inReplyTo;
    return json;
}

Bytes AwayAnswer::encoded() const { return bytesOfJSON(toJSON()); }

AwayAnswer AwayAnswer::fromJSON(const nlohmann::json& json) {
    constexpr const char* body = "the answer";
    const Json& fields = object(json, body);
    AwayAnswer answer;
    answer.version = away::version(fields, body);
    answer.path = away::path(fields, body);
    answer.inReplyTo = string(required(fields, "inReplyTo", body), "inReplyTo", body);
    return answer;
}

AwayAnswer AwayAnswer::decode(ByteView text) { return fromJSON(parsed(text, "the answer")); }

}  // namespace amberglade::away

/*
 * Turns the text of the mailbox line into typed values and back. Incoming text enters at `parse`,
 * which settles the bare pong, then picks a branch by the "type" string; text that fails a check
 * becomes `Ignored`. Outgoing messages are built as JSON objects and dumped as text, their binary
 * values in base64url without padding. No state is kept between calls.
 */
#include "mailbox/MailboxMessages.h"

#include "amberglade/core/Base64.h"

#include <nlohmann/json.hpp>

namespace amberglade::away::mailbox {
namespace {

using Json = nlohmann::json;

// The pointer reaches into `object`, so it holds only while that object lives; callers copy the
// string or compare it on the spot.
const std::string* stringAt(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

std::optional<Bytes> binaryAt(const Json& object, const char* key) {
    const std::string* text = stringAt(object, key);
    if (!text) return std::nullopt;
    return decodeBinary(*text);
}

Incoming parseOffer(const Json& object) {
    const std::string* id = stringAt(object, "id");
    if (!id) return Ignored{};
    auto sender = binaryAt(object, "sender");
    if (!sender) return Ignored{};
    auto payload = binaryAt(object, "payload");
    if (!payload) return Ignored{};
    return Offer{*id, std::move(*sender), std::move(*payload)};
}

Incoming parseRelayAnswer(const Json& object) {
    const std::string* id = stringAt(object, "id");
    if (!id) return Ignored{};
    const auto servers = object.find("iceServers");
    // A usable relay wins even when "error" is also there. With an empty "iceServers" list and no
    // "error" string the answer is `noUDPRelay`, so a request with an id still gets a result.
    if (auto entry = RelayEntry::first(servers == object.end() ? nullptr : &*servers)) {
        return RelayAnswer{*id, std::move(*entry)};
    }
    if (const std::string* error = stringAt(object, "error")) return RelayAnswer{*id, RelayProblem::service(*error)};
    return RelayAnswer{*id, RelayProblem::noUDPRelay()};
}

std::string compact(const Json& object) { return object.dump(); }

}  // namespace

std::optional<Bytes> decodeBinary(std::string_view text) { return Base64Url::decode(text); }

Incoming parse(std::string_view text) {
    if (text == "pong") return Pong{};
    // The `false` turns exceptions off: malformed text gives a discarded value, which is not an
    // object and so falls to the next check.
    const Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return Ignored{};
    const std::string* type = stringAt(message, "type");
    if (!type) return Ignored{};
    if (*type == "challenge") {
        auto nonce = binaryAt(message, "nonce");
        if (!nonce) return Ignored{};
        return Challenge{std::move(*nonce)};
    }
    if (*type == "registered") return Registered{};
    if (*type == "offer") return parseOffer(message);
    if (*type == "turn") return parseRelayAnswer(message);
    return Ignored{};
}

std::string registration(ByteView publicKey, ByteView signature) {
    return compact({{"type", "register"},
                    {"publicKey", Base64Url::encode(publicKey, false)},
                    {"signature", Base64Url::encode(signature, false)}});
}

std::string reply(const std::string& offerID, const OfferReply& reply) {
    switch (reply.kind) {
    case OfferReply::Kind::answer:
        return compact(
            {{"type", "answer"}, {"id", offerID}, {"payload", Base64Url::encode(reply.sealedAnswer, false)}});
    case OfferReply::Kind::decline: return compact({{"type", "decline"}, {"id", offerID}});
    case OfferReply::Kind::unable: break;
    }
    // `unable` leaves the switch to end here, so a kind outside the named ones still produces a
    // reply.
    return compact({{"type", "unable"}, {"id", offerID}});
}

std::string relayRequest(const std::string& requestID) { return compact({{"type", "turn"}, {"id", requestID}}); }

}  // namespace amberglade::away::mailbox

#pragma once

#include "amberglade/away/OfferReply.h"
#include "amberglade/away/RelayResult.h"
#include "amberglade/core/Bytes.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The messages of the mailbox line: what the service sends, read defensively, and what the host
// sends, written as compact JSON objects with exactly their keys.
namespace amberglade::away::mailbox {

struct Pong {};
struct Challenge {
    Bytes nonce;
};
struct Registered {};
struct Offer {
    std::string id;
    Bytes sender;
    Bytes payload;
};
struct RelayAnswer {
    std::string id;
    RelayResult result;
};
// Not JSON, not an object, no string "type", a known type with missing, mistyped or undecodable
// values, or a type the host does not know.
struct Ignored {};

using Incoming = std::variant<Ignored, Pong, Challenge, Registered, Offer, RelayAnswer>;

Incoming parse(std::string_view text);

// base64url with or without padding, as the service writes binary values; none for anything else.
std::optional<Bytes> decodeBinary(std::string_view text);

inline constexpr std::string_view ping = "ping";

std::string registration(ByteView publicKey, ByteView signature);
std::string reply(const std::string& offerID, const OfferReply& reply);
std::string relayRequest(const std::string& requestID);

}  // namespace amberglade::away::mailbox

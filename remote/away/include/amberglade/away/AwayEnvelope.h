#pragma once

#include "amberglade/away/AwayMessages.h"
#include "amberglade/away/EnvelopeError.h"
#include "amberglade/core/Bytes.h"
#include "amberglade/identity/P256PrivateKey.h"

#include <cstddef>
#include <string_view>

// Seals offers and answers between two devices' identity keys, so the rendezvous service in between
// reads nothing and the opener knows which device sealed. The sealed form is the sender's 65-byte
// ephemeral public key followed by the AES-256-GCM ciphertext with its 16-byte tag; no header.
//
// No state: every function may run on any thread at the same time. Public keys are the devices'
// identity keys as 65 bytes (0x04, X, Y); private keys are their identity keys.
namespace amberglade::away::AwayEnvelope {

using EnvelopeError = away::EnvelopeError;

// The two differ, so an offer never opens as an answer or the other way round; both ends use the same.
inline constexpr std::string_view offerInfo = "Amberglade offer v1";
inline constexpr std::string_view answerInfo = "Amberglade answer v1";

// The shortest sealed form that can hold an encapsulated key and any ciphertext.
inline constexpr std::size_t minimumSealedSize = 66;

// Whether `key` is a usable public key: 65 bytes (0x04, X, Y) naming a point on the curve.
bool isValidPublicKey(ByteView key);

// Each seal draws a fresh ephemeral key. Throw EnvelopeError for an unusable key.
Bytes seal(ByteView plaintext, ByteView recipientPublicKey, const identity::P256PrivateKey& sender,
           std::string_view info);
// The body's JSON text sealed; also throws nlohmann::json::type_error when it cannot be encoded.
Bytes seal(const AwayOffer& offer, ByteView recipientPublicKey, const identity::P256PrivateKey& sender,
           std::string_view info);
Bytes seal(const AwayAnswer& answer, ByteView recipientPublicKey, const identity::P256PrivateKey& sender,
           std::string_view info);

// Throws EnvelopeError: `malformed` below 66 bytes before any key work, otherwise `invalidPublicKey`
// or `authenticationFailed` (wrong sender or recipient key, wrong label, changed bytes).
Bytes open(ByteView sealed, ByteView senderPublicKey, const identity::P256PrivateKey& recipient, std::string_view info);
// The opened plaintext decoded; also throws MessageDecodingError.
AwayOffer openOffer(ByteView sealed, ByteView senderPublicKey, const identity::P256PrivateKey& recipient,
                    std::string_view info);
AwayAnswer openAnswer(ByteView sealed, ByteView senderPublicKey, const identity::P256PrivateKey& recipient,
                      std::string_view info);

// `seal` with a given ephemeral private scalar (32 bytes), so another implementation given the same
// key must produce the same bytes. For cross-checks only: reusing an ephemeral key breaks secrecy.
Bytes sealWithEphemeralKey(ByteView plaintext, ByteView recipientPublicKey, const identity::P256PrivateKey& sender,
                           std::string_view info, ByteView ephemeralPrivateKey);

}  // namespace amberglade::away::AwayEnvelope

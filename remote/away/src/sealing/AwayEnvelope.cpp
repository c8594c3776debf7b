/*
 * Seals and opens messages with HPKE in its authenticated mode, where the recipient's key decides
 * who can read and the sender's key proves who wrote. A sealed message is the encapsulated public
 * key followed by the ciphertext and its tag. Offers and answers are encoded to text and take the
 * same path as plain bytes through sealWith; on the way back, open authenticates first and the
 * body is decoded after. Both sides must pass the same info, or opening fails.
 */
#include "amberglade/away/AwayEnvelope.h"

#include "amberglade/away/Hpke.h"

#include <cstdint>
#include <optional>

namespace amberglade::away {

const char* EnvelopeError::what() const noexcept {
    switch (kind) {
    case Kind::malformed: return "the sealed message is too short";
    case Kind::invalidPublicKey: return "the public key is not a P-256 point in uncompressed form";
    case Kind::invalidPrivateKey: return "the private key is not a valid P-256 scalar";
    case Kind::authenticationFailed: return "the sealed message did not authenticate";
    case Kind::cryptoLibrary: return "the crypto library failed";
    }
    // Reached by a value with no case above. Without a default case the compiler can warn when a
    // new kind is left out of the switch.
    return "envelope error";
}

namespace AwayEnvelope {
namespace {

// Secret bytes (a key's raw scalar, a body's text with its ICE password), overwritten however the
// function leaves.
struct Wiped {
    Bytes bytes;
    ~Wiped() { wipe(bytes); }
};

// The view borrows the text's storage, so it must not outlive the text.
ByteView viewOf(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

Bytes sealWith(ByteView plaintext, ByteView recipientPublicKey, const identity::P256PrivateKey& sender,
               std::string_view info, std::optional<ByteView> ephemeralPrivateKey) {
    const Wiped senderScalar{sender.rawRepresentation()};
    hpke::SenderSetup setup =
        ephemeralPrivateKey
            ? hpke::setUpAuthSender(recipientPublicKey, senderScalar.bytes, viewOf(info), *ephemeralPrivateKey)
            : hpke::setUpAuthSender(recipientPublicKey, senderScalar.bytes, viewOf(info));
    // The key goes in front at its fixed size, which is how open finds the boundary without a
    // length field. A text of 100 bytes becomes 65 + 100 + 16 = 181 bytes.
    Bytes sealed = std::move(setup.encapsulatedKey);
    const Bytes ciphertext = hpke::sealFirst(setup.context, plaintext);
    sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
    return sealed;
}

template <class Body>
Bytes sealBody(const Body& body, ByteView recipientPublicKey, const identity::P256PrivateKey& sender,
               std::string_view info) {
    const Wiped text{body.encoded()};
    return seal(text.bytes, recipientPublicKey, sender, info);
}

// The decoder runs only once open has returned, so it never parses bytes that failed
// authentication. A body that authenticates but is badly formed surfaces as the decoder's error,
// not as an EnvelopeError.
template <class Body>
Body openBody(ByteView sealed, ByteView senderPublicKey, const identity::P256PrivateKey& recipient,
              std::string_view info) {
    const Wiped text{open(sealed, senderPublicKey, recipient, info)};
    return Body::decode(text.bytes);
}

}  // namespace

Bytes seal(ByteView plaintext, ByteView recipientPublicKey, const identity::P256PrivateKey& sender,
           std::string_view info) {
    return sealWith(plaintext, recipientPublicKey, sender, info, std::nullopt);
}

Bytes seal(const AwayOffer& offer, ByteView recipientPublicKey, const identity::P256PrivateKey& sender,
           std::string_view info) {
    return sealBody(offer, recipientPublicKey, sender, info);
}

Bytes seal(const AwayAnswer& answer, ByteView recipientPublicKey, const identity::P256PrivateKey& sender,
           std::string_view info) {
    return sealBody(answer, recipientPublicKey, sender, info);
}

// With the same keys and info, a repeated ephemeral key yields the same AES-GCM key and nonce, so
// two different plaintexts must not share one. The other seal functions pass no ephemeral key and
// get a newly generated one for each message.
Bytes sealWithEphemeralKey(ByteView plaintext, ByteView recipientPublicKey, const identity::P256PrivateKey& sender,
                           std::string_view info, ByteView ephemeralPrivateKey) {
    return sealWith(plaintext, recipientPublicKey, sender, info, ephemeralPrivateKey);
}

bool isValidPublicKey(ByteView key) { return hpke::isPublicKey(key); }

Bytes open(ByteView sealed, ByteView senderPublicKey, const identity::P256PrivateKey& recipient,
           std::string_view info) {
    // Checked before the view is split at publicKeySize, since a shorter message has no complete
    // key to take from its front.
    if (sealed.size() < minimumSealedSize) throw EnvelopeError(EnvelopeError::Kind::malformed);
    const Wiped recipientScalar{recipient.rawRepresentation()};
    const hpke::Context context = hpke::setUpAuthRecipient(sealed.first(hpke::publicKeySize), recipientScalar.bytes,
                                                           senderPublicKey, viewOf(info));
    return hpke::openFirst(context, sealed.subspan(hpke::publicKeySize));
}

AwayOffer openOffer(ByteView sealed, ByteView senderPublicKey, const identity::P256PrivateKey& recipient,
                    std::string_view info) {
    return openBody<AwayOffer>(sealed, senderPublicKey, recipient, info);
}

AwayAnswer openAnswer(ByteView sealed, ByteView senderPublicKey, const identity::P256PrivateKey& recipient,
                      std::string_view info) {
    return openBody<AwayAnswer>(sealed, senderPublicKey, recipient, info);
}

}  // namespace AwayEnvelope
}  // namespace amberglade::away

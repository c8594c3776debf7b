/*
 * Implements the authenticated mode of HPKE for a single message, on top of the primitives. Each
 * side makes two Diffie-Hellman secrets, joins them, and derives a shared secret from them and the
 * three public keys; keySchedule then turns that and the info into an AES-GCM key and nonce held
 * in a Context. Sender and recipient must feed in identical bytes in identical order, since a
 * difference shows up only as a failed authentication in openFirst. sealFirst and openFirst use
 * the Context without a message counter.
 */
#include "amberglade/away/Hpke.h"

#include "sealing/HpkePrimitives.h"

#include "amberglade/away/EnvelopeError.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace amberglade::away::hpke {
namespace {

// These three ids are mixed into the derivations below through the suite ids, so changing one
// changes the keys and breaks messages from peers that still use the old value.
constexpr std::uint16_t kemId = 0x0010;   // DHKEM(P-256, HKDF-SHA256)
constexpr std::uint16_t kdfId = 0x0001;   // HKDF-SHA256
constexpr std::uint16_t aeadId = 0x0002;  // AES-256-GCM
constexpr std::uint8_t authMode = 0x02;
constexpr std::uint16_t kemSecretSize = 32;

// Overwrites a local secret however the function leaves.
struct Secret {
    Bytes bytes;
    ~Secret() { wipe(bytes); }
};

ByteView viewOf(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// Copies the parts with no lengths between them. Views of temporaries, such as the result of
// bigEndian16, are fine here: the temporaries live until the calling expression ends, and by then
// the bytes are copied.
Bytes concatenated(std::initializer_list<ByteView> parts) {
    Bytes joined;
    for (const ByteView part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// 0x0010 becomes the bytes 00 10, whatever the byte order of the machine.
Bytes bigEndian16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

const Bytes& kemSuiteId() {
    static const Bytes id = concatenated({viewOf("KEM"), bigEndian16(kemId)});
    return id;
}

// "HPKE" followed by 00 10 00 01 00 02, ten bytes in all. The KEM steps use the shorter kemSuiteId
// instead, which keeps the two stages apart.
const Bytes& hpkeSuiteId() {
    static const Bytes id = concatenated({viewOf("HPKE"), bigEndian16(kemId), bigEndian16(kdfId), bigEndian16(aeadId)});
    return id;
}

constexpr std::string_view versionLabel = "HPKE-v1";

// The version, suite and label go in front of the input, so that the same input extracted for two
// purposes gives unrelated results.
Bytes labeledExtract(ByteView suiteId, ByteView salt, std::string_view label, ByteView inputKeyMaterial) {
    const Secret labeled{concatenated({viewOf(versionLabel), suiteId, viewOf(label), inputKeyMaterial})};
    return primitives::hkdfExtract(salt, labeled.bytes);
}

Bytes labeledExpand(ByteView suiteId, ByteView pseudorandomKey, std::string_view label, ByteView info,
                    std::uint16_t length) {
    // The wanted length is itself part of the input: for 32 bytes the label starts with 00 20.
    // Asking for another length therefore gives different bytes, not a longer or shorter run of
    // the same ones.
    const Bytes labeled = concatenated({bigEndian16(length), viewOf(versionLabel), suiteId, viewOf(label), info});
    return primitives::hkdfExpand(pseudorandomKey, labeled, length);
}

Bytes extractAndExpand(ByteView agreed, ByteView kemContext) {
    const Secret prk{labeledExtract(kemSuiteId(), {}, "eae_prk", agreed)};
    return labeledExpand(kemSuiteId(), prk.bytes, "shared_secret", kemContext, kemSecretSize);
}

// No pre-shared key in this mode, so its id and value are empty.
Context keySchedule(Bytes sharedSecret, ByteView info) {
    Context context;
    context.sharedSecret = std::move(sharedSecret);
    const Bytes pskIdHash = labeledExtract(hpkeSuiteId(), {}, "psk_id_hash", {});
    const Bytes infoHash = labeledExtract(hpkeSuiteId(), {}, "info_hash", info);
    const Bytes scheduleContext = concatenated({Bytes{authMode}, pskIdHash, infoHash});
    // The shared secret goes in as the salt; the input is the pre-shared key, empty in this mode.
    const Secret secret{labeledExtract(hpkeSuiteId(), context.sharedSecret, "secret", {})};
    context.key = labeledExpand(hpkeSuiteId(), secret.bytes, "key", scheduleContext, keySize);
    // Same secret and same context as the key; only the label and the length set the two apart.
    context.baseNonce = labeledExpand(hpkeSuiteId(), secret.bytes, "base_nonce", scheduleContext, nonceSize);
    return context;
}

SenderSetup setUpAuthSenderWith(primitives::KeyPair ephemeral, ByteView recipientPublicKey, ByteView senderPrivateKey,
                                ByteView info) {
    const primitives::Key recipient = primitives::publicKeyFrom(recipientPublicKey);
    const primitives::KeyPair sender = primitives::keyPairFrom(senderPrivateKey);

    // The ephemeral secret makes each message's keys new, and the one from the sender's long-term
    // key proves who sent it. The recipient joins them in this order too.
    const Secret toRecipient{primitives::diffieHellman(ephemeral.key.get(), recipient.get())};
    const Secret fromSender{primitives::diffieHellman(sender.key.get(), recipient.get())};
    const Secret agreed{concatenated({toRecipient.bytes, fromSender.bytes})};
    const Bytes kemContext = concatenated({ephemeral.publicKey, recipientPublicKey, sender.publicKey});

    SenderSetup setup;
    setup.context = keySchedule(extractAndExpand(agreed.bytes, kemContext), info);
    // Moved only now, because kemContext above had to copy it first.
    setup.encapsulatedKey = std::move(ephemeral.publicKey);
    return setup;
}

Bytes firstNonce(const Context& context) {
    // The nonce is the base nonce XORed with the sequence number, which is 0 for the first message.
    return context.baseNonce;
}

}  // namespace

Context::~Context() {
    wipe(sharedSecret);
    wipe(key);
    wipe(baseNonce);
}

// Runs the full import, curve check included, and drops the key. A failure of the crypto library
// is an EnvelopeError too and also gives false.
bool isPublicKey(ByteView encoded) {
    try {
        primitives::publicKeyFrom(encoded);
        return true;
    } catch (const EnvelopeError&) {
        return false;
    }
}

SenderSetup setUpAuthSender(ByteView recipientPublicKey, ByteView senderPrivateKey, ByteView info) {
    return setUpAuthSenderWith(primitives::generateKeyPair(), recipientPublicKey, senderPrivateKey, info);
}

SenderSetup setUpAuthSender(ByteView recipientPublicKey, ByteView senderPrivateKey, ByteView info,
                            ByteView ephemeralPrivateKey) {
    return setUpAuthSenderWith(primitives::keyPairFrom(ephemeralPrivateKey), recipientPublicKey, senderPrivateKey,
                               info);
}

Context setUpAuthRecipient(ByteView encapsulatedKey, ByteView recipientPrivateKey, ByteView senderPublicKey,
                           ByteView info) {
    const primitives::KeyPair recipient = primitives::keyPairFrom(recipientPrivateKey);
    const primitives::Key sender = primitives::publicKeyFrom(senderPublicKey);
    // The encapsulated key is part of the message, so a bad one is a changed message, not a bad key of ours.
    primitives::Key ephemeral;
    try {
        ephemeral = primitives::publicKeyFrom(encapsulatedKey);
    } catch (const EnvelopeError&) {
        throw EnvelopeError(EnvelopeError::Kind::authenticationFailed);
    }

    // Multiplying our scalar by their point gives the same secret as their scalar by our point, so
    // these two match the sender's without either private key being sent.
    const Secret fromEphemeral{primitives::diffieHellman(recipient.key.get(), ephemeral.get())};
    const Secret fromSender{primitives::diffieHellman(recipient.key.get(), sender.get())};
    const Secret agreed{concatenated({fromEphemeral.bytes, fromSender.bytes})};
    // Ephemeral, recipient, sender: the same order as on the sending side.
    const Bytes kemContext = concatenated({encapsulatedKey, recipient.publicKey, senderPublicKey});
    return keySchedule(extractAndExpand(agreed.bytes, kemContext), info);
}

// Call it once per Context. The nonce does not advance, and two plaintexts under one AES-GCM key
// and nonce would expose their XOR and let tags be forged.
Bytes sealFirst(const Context& context, ByteView plaintext, ByteView associatedData) {
    return primitives::aesGcmSeal(context.key, firstNonce(context), associatedData, plaintext);
}

Bytes openFirst(const Context& context, ByteView ciphertext, ByteView associatedData) {
    return primitives::aesGcmOpen(context.key, firstNonce(context), associatedData, ciphertext);
}

}  // namespace amberglade::away::hpke

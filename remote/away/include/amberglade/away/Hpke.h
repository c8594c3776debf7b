#pragma once

#include "amberglade/away/HpkeSuite.h"
#include "amberglade/core/Bytes.h"

// HPKE (RFC 9180) for the one suite the devices share: DHKEM(P-256, HKDF-SHA256), HKDF-SHA256 and
// AES-256-GCM, in the authenticated mode, sending one message per context. Public keys are 65 bytes
// (0x04, X, Y) and must lie on the curve; private keys are 32-byte big-endian scalars. Every function
// is pure and may run on any thread at the same time. All failures throw `EnvelopeError`.
namespace amberglade::away::hpke {

// The secrets of one context. Move-only; wiped when dropped.
struct Context {
    Bytes sharedSecret;  // the KEM's output, kept so it can be compared with published vectors
    Bytes key;
    Bytes baseNonce;

    Context() = default;
    Context(Context&&) = default;
    Context& operator=(Context&&) = default;
    ~Context();
};

struct SenderSetup {
    Bytes encapsulatedKey;  // the ephemeral public key, 65 bytes
    Context context;
};

// 65 bytes, 0x04 first, and a point on the curve. Never throws.
bool isPublicKey(ByteView encoded);

// A sender context with a fresh ephemeral key.
SenderSetup setUpAuthSender(ByteView recipientPublicKey, ByteView senderPrivateKey, ByteView info);
// The same with a given ephemeral private key: deterministic, so output can be compared byte for byte
// with another implementation. Real traffic never passes its own.
SenderSetup setUpAuthSender(ByteView recipientPublicKey, ByteView senderPrivateKey, ByteView info,
                            ByteView ephemeralPrivateKey);

// The recipient's context for `encapsulatedKey`, bound to the sender's public key. An encapsulated key
// that is no point on the curve is a changed message: `authenticationFailed`.
Context setUpAuthRecipient(ByteView encapsulatedKey, ByteView recipientPrivateKey, ByteView senderPublicKey,
                           ByteView info);

// The context's first message (sequence number 0): ciphertext followed by the 16-byte tag.
Bytes sealFirst(const Context& context, ByteView plaintext, ByteView associatedData = {});
// Throws `authenticationFailed` when the tag does not match, including for input shorter than the tag.
Bytes openFirst(const Context& context, ByteView ciphertext, ByteView associatedData = {});

}  // namespace amberglade::away::hpke

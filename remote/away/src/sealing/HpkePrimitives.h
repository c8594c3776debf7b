#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/identity/OpenSslHandles.h"

#include <cstddef>

// The crypto library's pieces that the HPKE suite is built from: P-256 keys and their agreement,
// HKDF-SHA256 in its two halves, and AES-256-GCM. Invalid keys and failed tags throw `EnvelopeError`
// of the matching kind; anything else the library refuses throws `cryptoLibrary`.
namespace amberglade::away::hpke::primitives {

using identity::openssl::Key;

struct KeyPair {
    Key key;          // holds the private scalar
    Bytes publicKey;  // 65 bytes: 0x04, X, Y
};

// 65 bytes starting 0x04 and a point on the curve, or `invalidPublicKey`.
Key publicKeyFrom(ByteView encoded);
// A 32-byte big-endian scalar in 1 ... n - 1, or `invalidPrivateKey`.
KeyPair keyPairFrom(ByteView scalar);
KeyPair generateKeyPair();

// The X coordinate of the shared point, 32 bytes. Secret: wipe it after use.
Bytes diffieHellman(EVP_PKEY* privateKey, EVP_PKEY* peerPublicKey);

// An empty salt stands for the hash length of zero bytes.
Bytes hkdfExtract(ByteView salt, ByteView inputKeyMaterial);
Bytes hkdfExpand(ByteView pseudorandomKey, ByteView info, std::size_t length);

// Ciphertext followed by the 16-byte tag.
Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView associatedData, ByteView plaintext);
// `authenticationFailed` when the tag does not match or the input is shorter than a tag.
Bytes aesGcmOpen(ByteView key, ByteView nonce, ByteView associatedData, ByteView sealed);

}  // namespace amberglade::away::hpke::primitives

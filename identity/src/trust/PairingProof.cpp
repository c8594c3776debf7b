/*
 * Computes and checks the HMAC-SHA256 codes that show knowledge of a shared pairing secret.
 * viewer() and host() run the same computation over the same two keys and differ only in the label
 * put in front.
 */
#include "amberglade/identity/PairingProof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace amberglade::identity::PairingProof {
namespace {

Bytes proof(std::string_view label, ByteView secret, ByteView hostKey, ByteView viewerKey) {
    Bytes message(label.begin(), label.end());
    // The host key comes before the viewer key for both roles; a side that swapped them would get
    // a different code.
    message.insert(message.end(), hostKey.begin(), hostKey.end());
    message.insert(message.end(), viewerKey.begin(), viewerKey.end());
    // Has room for OpenSSL's largest digest and is cut below to the reported length, 32 bytes for
    // SHA-256.
    Bytes code(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // An empty key still needs a non-null pointer.
    static const unsigned char noKey = 0;
    if (!HMAC(EVP_sha256(), secret.empty() ? &noKey : secret.data(), static_cast<int>(secret.size()), message.data(),
              message.size(), code.data(), &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    code.resize(length);
    return code;
}

}  // namespace

Bytes viewer(ByteView secret, ByteView hostKey, ByteView viewerKey) {
    return proof(viewerLabel, secret, hostKey, viewerKey);
}

Bytes host(ByteView secret, ByteView hostKey, ByteView viewerKey) {
    return proof(hostLabel, secret, hostKey, viewerKey);
}

bool isValid(ByteView proof, ByteView expected) {
    if (proof.size() != expected.size()) return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike an ordinary comparison
    // that stops at the first mismatch.
    return proof.empty() || CRYPTO_memcmp(proof.data(), expected.data(), proof.size()) == 0;
}

}  // namespace amberglade::identity::PairingProof

/*
 * Signs a registration message and recodes the DER signature as two fixed-width numbers, giving
 * nothing when any step fails.
 */
#include "mailbox/RegistrationSignature.h"

#include "amberglade/identity/OpenSslHandles.h"

namespace amberglade::away {

std::optional<Bytes> rawRegistrationSignature(const identity::P256PrivateKey& key, ByteView message) {
    const Bytes der = key.signature(message);
    if (der.empty()) return std::nullopt;
    return rawSignatureFromDER(der);
}

std::optional<Bytes> rawSignatureFromDER(ByteView der) {
    constexpr int half = 32;
    const unsigned char* cursor = der.data();
    const identity::openssl::Signature signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
    // Trailing bytes would mean the text was something else that happened to begin like a signature.
    if (!signature || cursor != der.data() + der.size()) return std::nullopt;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // `r` and `s` still belong to `signature` and must not be freed here.
    ECDSA_SIG_get0(signature.get(), &r, &s);
    Bytes raw(2 * half);
    // Pads with leading zeros, so a 31-byte value gets one zero byte; a wider value returns -1.
    if (BN_bn2binpad(r, raw.data(), half) != half || BN_bn2binpad(s, raw.data() + half, half) != half) {
        return std::nullopt;
    }
    return raw;
}

}  // namespace amberglade::away

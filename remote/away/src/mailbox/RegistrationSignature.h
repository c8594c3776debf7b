#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/identity/P256PrivateKey.h"

#include <optional>

namespace amberglade::away {

// The rendezvous service takes ECDSA signatures in their fixed 64-byte form: r then s, 32 bytes
// each, big-endian. Empty when signing fails or the signature is not a P-256 one.
std::optional<Bytes> rawRegistrationSignature(const identity::P256PrivateKey& key, ByteView message);

// The DER-coded ECDSA-Sig-Value in that form; none when it does not parse or a value is wider than
// 32 bytes.
std::optional<Bytes> rawSignatureFromDER(ByteView der);

}  // namespace amberglade::away

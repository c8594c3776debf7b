#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/identity/Certificate.h"

#include <optional>
#include <span>

namespace amberglade::identity::KeyHash {

// SHA-256 of the certificate's public key as exported: for an EC key its uncompressed point, so
// a device's own certificate gives its `DeviceIdentity::publicKeyHash`. Nothing when the key
// cannot be read or exported.
std::optional<Bytes> of(const Certificate& certificate);

// The hash of the first certificate of the chain a TLS peer presented (DER, leaf first). Nothing
// when the chain is empty or its first element is no certificate.
std::optional<Bytes> ofLeaf(std::span<const ByteView> chain);

}  // namespace amberglade::identity::KeyHash

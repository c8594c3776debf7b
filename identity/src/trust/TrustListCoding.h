#pragma once

#include "amberglade/identity/TrustStore.h"

#include <optional>
#include <string>
#include <vector>

namespace amberglade::identity {

// The stored form of the trusted devices: a compact JSON array of objects with "keyHash" (standard
// base64), "name", "pairedAt" (seconds since 2001) and, only when present, "hostID".
// Throws TrustStore::StoreError (encoding) for a name that is not UTF-8 or a date that is not finite.
std::string encodeTrustList(const std::vector<TrustStore::Peer>& peers);

// Nothing unless every element decodes; unknown keys are ignored, a null "hostID" is absent.
std::optional<std::vector<TrustStore::Peer>> decodeTrustList(ByteView data);

}  // namespace amberglade::identity

#pragma once

#include "amberglade/core/Bytes.h"

#include <string_view>

namespace amberglade::identity::PairingProof {

// Domain-separation labels, the same on host and Viewer. Their lengths differ, so one side's
// proof can never pass for the other's.
inline constexpr std::string_view viewerLabel = "Amberglade pairing: viewer";
inline constexpr std::string_view hostLabel = "Amberglade pairing: host";
static_assert(viewerLabel.size() == 26 && hostLabel.size() == 24);

// HMAC-SHA256 keyed with the invitation's secret over label, host key hash, Viewer key hash.
Bytes viewer(ByteView secret, ByteView hostKey, ByteView viewerKey);
Bytes host(ByteView secret, ByteView hostKey, ByteView viewerKey);

// True only for equal lengths and equal bytes, in time that does not depend on where they differ.
bool isValid(ByteView proof, ByteView expected);

}  // namespace amberglade::identity::PairingProof

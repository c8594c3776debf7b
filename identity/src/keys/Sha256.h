/*
 * Declares the one-shot SHA-256 helper, which returns a 32-byte digest.
 */
#pragma once

#include "amberglade/core/Bytes.h"

namespace amberglade::identity {

Bytes sha256(ByteView bytes);

}  // namespace amberglade::identity

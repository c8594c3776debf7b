#pragma once

#include "amberglade/core/Bytes.h"

namespace amberglade {

Bytes sha256(ByteView bytes);

}  // namespace amberglade

#pragma once

#include "amberglade/core/Bytes.h"

namespace amberglade {

// Strict UTF-8: refuses overlong forms, surrogates, values above U+10FFFF and stray or missing
// continuation bytes.
bool isValidUtf8(ByteView bytes);

}  // namespace amberglade

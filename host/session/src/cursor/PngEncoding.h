#pragma once

#include "amberglade/core/Bytes.h"
#include "cursor/CursorRendering.h"

#include <optional>

namespace amberglade::session {

// A PNG file of the bitmap: 8-bit RGBA, not interlaced. Absent for an empty or inconsistent
// bitmap, or when compression fails.
std::optional<Bytes> encodePng(const RgbaBitmap& bitmap);

}  // namespace amberglade::session

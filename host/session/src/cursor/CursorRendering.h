#pragma once

#include "amberglade/desktop/PointerShape.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace amberglade::session {

// Pixels of four bytes, red, green, blue and straight (not premultiplied) alpha, rows top down
// without padding.
struct RgbaBitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// The Viewer draws the pointer from a picture at twice its size in points.
inline constexpr int cursorRenderScale = 2;

// Each pixel becomes a square of 2 x 2, so the edges stay as sharp as on the screen. Absent for a
// shape without area or with fewer pixels than its size needs.
std::optional<RgbaBitmap> renderAtDoubleSize(const desktop::PointerShape& shape);

// Tells shapes apart within one run of the process: the rendered picture, its size, the hot spot
// and the text flag, everything the Viewer is sent. Not stable across runs or builds.
std::uint64_t fingerprint(const RgbaBitmap& picture, const desktop::PointerShape& shape);

}  // namespace amberglade::session

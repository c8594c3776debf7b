#pragma once

#include <cstdint>
#include <vector>

namespace amberglade::desktop {

// The pointer's picture as the X server shows it. One pixel is one point of global coordinates.
struct PointerShape {
    int width = 0;
    int height = 0;
    // From the picture's top left.
    int hotspotX = 0;
    int hotspotY = 0;
    // One 32-bit ARGB value with premultiplied alpha per pixel, rows top down.
    std::vector<std::uint32_t> argb;
    // The desktop's text (I-beam) pointer.
    bool isText = false;
};

}  // namespace amberglade::desktop

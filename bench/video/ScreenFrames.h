#pragma once

#include "amberglade/video/PixelBuffer.h"

#include <cstdint>
#include <vector>

namespace amberglade::bench {

// Frames of a scrolling document beside a still sidebar: dark glyph-sized marks on white lines,
// moving up 4 pixels a frame, the heavy everyday case of screen sharing.
const std::vector<PixelBuffer>& scrollingDocument(int width, int height);

// The same frames as planar YUV (4:2:0 or 4:4:4, BT.709 video range), for feeding a library directly.
struct PlanarFrame {
    std::vector<std::uint8_t> planes[3];
    int strides[3];
};
std::vector<PlanarFrame> planar(const std::vector<PixelBuffer>& frames, bool fullChroma);

}  // namespace amberglade::bench

#pragma once

#include "amberglade/video/PixelBuffer.h"

#include <cstdint>

namespace amberglade::testing {

// Frame `index` of a moving picture: a smooth colour gradient with two saturated blocks that move
// 8 pixels a frame, so that neighbouring frames differ clearly and a frame decodes well.
PixelBuffer movingPattern(int width, int height, int index);
// Random pixels, which no encoder can squeeze: frame sizes then follow the bit rate.
PixelBuffer noise(int width, int height, std::uint32_t seed);
PixelBuffer solid(int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

}  // namespace amberglade::testing

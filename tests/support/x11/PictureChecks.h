#pragma once

#include "amberglade/video/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace amberglade::testing {

// Colours the tests paint, as 0xRRGGBB.
inline constexpr std::uint32_t grey = 0x404040;
inline constexpr std::uint32_t white = 0xffffff;
inline constexpr std::uint32_t red = 0xff0000;
inline constexpr std::uint32_t green = 0x00ff00;
inline constexpr std::uint32_t blue = 0x0000ff;
inline constexpr std::uint32_t yellow = 0xffff00;

// The colour 0xRRGGBB of a BGRA picture's pixel.
inline std::uint32_t rgbAt(const PixelBuffer& picture, int x, int y) {
    const std::uint8_t* pixel =
        picture.bytes() + static_cast<std::size_t>(y) * picture.bytesPerRow() + static_cast<std::size_t>(x) * 4;
    return std::uint32_t{pixel[2]} << 16 | std::uint32_t{pixel[1]} << 8 | pixel[0];
}

// Lossy coding moves colours a little; a picture that shows another colour or the wrong place is far off.
inline bool near(std::uint32_t a, std::uint32_t b, int tolerance = 40) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(int(a >> shift & 0xff) - int(b >> shift & 0xff)) > tolerance) return false;
    }
    return true;
}

}  // namespace amberglade::testing

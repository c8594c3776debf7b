/*
 * Paints synthetic BGRA frames pixel by pixel. Each generator allocates a frame and fills it
 * through put, and the picture depends on the arguments alone, so a test can recreate a source
 * frame instead of keeping it.
 */
#include "TestPattern.h"

#include <random>

namespace amberglade::testing {

namespace {

void put(const PixelBuffer& frame, int x, int y, int r, int g, int b) {
    std::uint8_t* pixel = frame.mutableBytes() + static_cast<std::size_t>(y) * frame.bytesPerRow() + x * 4;
    pixel[0] = static_cast<std::uint8_t>(b);
    pixel[1] = static_cast<std::uint8_t>(g);
    pixel[2] = static_cast<std::uint8_t>(r);
    pixel[3] = 255;
}

bool inside(int x, int y, int left, int top, int size) {
    return x >= left && x < left + size && y >= top && y < top + size;
}

}  // namespace

PixelBuffer movingPattern(int width, int height, int index) {
    PixelBuffer frame = PixelBuffer::allocate(width, height);
    // Dividing and multiplying by 2 rounds down to even, here and for the positions below, so
    // block edges fall between 4:2:0 chroma samples: height 100 gives 25, then 24.
    const int block = height / 4 / 2 * 2;
    // The remainder wraps the block before it would leave the frame. At 1280x720 the block is 180,
    // so index 137 puts it at 1096 and index 138 back at 4. The width must exceed the block size.
    const int redLeft = (index * 8) % (width - block) / 2 * 2;
    const int blueTop = (index * 8) % (height - block) / 2 * 2;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (inside(x, y, redLeft, height / 8 / 2 * 2, block)) {
                put(frame, x, y, 230, 30, 40);
            } else if (inside(x, y, width / 2 / 2 * 2, blueTop, block)) {
                put(frame, x, y, 20, 60, 220);
            } else {
                // Since x < width and y < height, red stays within 40 to 199, green within 50 to
                // 199 and blue within 120 to 179, so the casts in put lose nothing.
                put(frame, x, y, 40 + 160 * x / width, 50 + 150 * y / height, 120 + 60 * (x + y) / (width + height));
            }
        }
    }
    return frame;
}

PixelBuffer noise(int width, int height, std::uint32_t seed) {
    PixelBuffer frame = PixelBuffer::allocate(width, height);
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t value = random();
            put(frame, x, y, value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff);
        }
    }
    return frame;
}

PixelBuffer solid(int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    PixelBuffer frame = PixelBuffer::allocate(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            put(frame, x, y, red, green, blue);
        }
    }
    return frame;
}

}  // namespace amberglade::testing

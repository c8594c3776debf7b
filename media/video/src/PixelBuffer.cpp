/*
 * Wraps shared pixel memory with a size, a row stride and a separate scaled size. New memory comes
 * from allocate, which computes an aligned stride, zeroes the block and hands it to the checking
 * constructor. A copy with another scaled size still shares the same pixels.
 */
#include "amberglade/video/PixelBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace amberglade {

namespace {
constexpr std::size_t rowAlignment = 64;
}

PixelBuffer::PixelBuffer(int width, int height, std::size_t bytesPerRow, std::shared_ptr<std::uint8_t> pixels)
    : width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow),
      pixels_(std::move(pixels)),
      scaledSize_{width, height} {
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("A pixel buffer needs a positive size");
    }
    // Dividing the stride, rather than multiplying the width, keeps this test from overflowing.
    if (bytesPerRow / bytesPerPixel < static_cast<std::size_t>(width)) {
        throw std::invalid_argument("Pixel buffer rows are shorter than its width");
    }
    if (!pixels_) {
        throw std::invalid_argument("A pixel buffer needs memory");
    }
}

PixelBuffer PixelBuffer::withScaledSize(StreamSize size) const {
    if (size.width <= 0 || size.height <= 0) {
        throw std::invalid_argument("A pixel buffer needs a positive size");
    }
    PixelBuffer scaled = *this;
    scaled.scaledSize_ = size;
    return scaled;
}

PixelBuffer PixelBuffer::allocate(int width, int height) {
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("A pixel buffer needs a positive size");
    }
    const std::size_t used = static_cast<std::size_t>(width) * bytesPerPixel;
    // Rounds up to a multiple of 64: 400 used bytes give 463 / 64 = 7, so 448. The total is then
    // also a multiple, as aligned_alloc expects.
    const std::size_t row = (used + rowAlignment - 1) / rowAlignment * rowAlignment;
    if (static_cast<std::size_t>(height) > std::numeric_limits<std::size_t>::max() / row) {
        throw std::bad_alloc();
    }
    const std::size_t total = row * static_cast<std::size_t>(height);
    void* memory = std::aligned_alloc(rowAlignment, total);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    std::memset(memory, 0, total);
    // Memory from aligned_alloc must go back through free, not delete, hence the custom deleter.
    std::shared_ptr<std::uint8_t> pixels(static_cast<std::uint8_t*>(memory), [](std::uint8_t* p) { std::free(p); });
    return PixelBuffer(width, height, row, std::move(pixels));
}

}  // namespace amberglade

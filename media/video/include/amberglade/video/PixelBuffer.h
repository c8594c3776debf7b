#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace amberglade {

// One uncompressed frame in 32-bit BGRA (B, G, R, A bytes per pixel), rows `bytesPerRow` apart.
// Copies share the pixels, so a frame travels from capture to the encoder without being copied; the
// memory goes back to its owner (a deleter of the caller's choice) when the last copy is gone.
class PixelBuffer {
public:
    static constexpr int bytesPerPixel = 4;

    // Wraps `height` rows of `bytesPerRow` bytes at `pixels`. Throws std::invalid_argument for a
    // non-positive size, rows shorter than the width or no memory.
    PixelBuffer(int width, int height, std::size_t bytesPerRow, std::shared_ptr<std::uint8_t> pixels);

    // Zero-filled memory of its own, each row starting on a 64-byte boundary for vectorised conversion.
    static PixelBuffer allocate(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    const std::uint8_t* bytes() const { return pixels_.get(); }
    // For the producer filling a frame before it hands it on; consumers only read.
    std::uint8_t* mutableBytes() const { return pixels_.get(); }

private:
    int width_;
    int height_;
    std::size_t bytesPerRow_;
    std::shared_ptr<std::uint8_t> pixels_;
};

}  // namespace amberglade

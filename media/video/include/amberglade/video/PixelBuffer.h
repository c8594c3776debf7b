#pragma once

#include "amberglade/video/StreamSize.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace amberglade {

// One uncompressed frame in 32-bit BGRA (B, G, R, A bytes per pixel), rows `bytesPerRow` apart.
// Copies share the pixels, so a frame travels from capture to the encoder without being copied; the
// memory goes back to its owner (a deleter of the caller's choice) when the last copy is gone.
//
// A frame may stand for a picture of another size than its pixels: the capture hands on the
// display's own picture and leaves the scaling to the encoder, which scales in the same pass as its
// colour conversion. Such a frame counts as a frame of its `scaledSize` wherever sizes are compared.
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

    // The size the picture is to be shown at; the pixel size unless `withScaledSize` chose another.
    StreamSize scaledSize() const { return scaledSize_; }
    // A copy sharing the pixels that stands for the picture at `size`. Throws std::invalid_argument
    // for a non-positive size.
    PixelBuffer withScaledSize(StreamSize size) const;

private:
    int width_;
    int height_;
    std::size_t bytesPerRow_;
    std::shared_ptr<std::uint8_t> pixels_;
    StreamSize scaledSize_;
};

}  // namespace amberglade

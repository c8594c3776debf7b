#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "amberglade/video/StreamSize.h"
#include "amberglade/video/PixelBuffer.h"

struct SwsContext;

namespace amberglade::desktop {

// Scales grabbed pictures (BGRX, the fourth byte undefined) to a frame's size with libswscale,
// averaging areas so that small text stays legible; the frame's fourth byte comes out opaque.
// libswscale scales packed RGB slowly, so the picture is scaled into planar RGB and packed again,
// both on a few threads of the scaler's own: together about half the time, which lets a 4K screen
// fit in a 60 fps frame interval. Keeps its contexts while the sizes stay the same.
class FrameScaler {
public:
    FrameScaler() = default;
    ~FrameScaler();
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // False when libswscale cannot scale between the two sizes.
    bool scale(const std::uint8_t* source, int width, int height, std::size_t bytesPerRow, const PixelBuffer& target);

private:
    bool prepare(StreamSize from, StreamSize to);
    void release();

    SwsContext* scaling_ = nullptr;  // BGRX to planar RGB at the frame's size
    SwsContext* packing_ = nullptr;  // planar RGB to BGRA
    std::vector<std::uint8_t> planes_;
    std::size_t planeStride_ = 0;
    StreamSize from_;
    StreamSize to_;
};

}  // namespace amberglade::desktop

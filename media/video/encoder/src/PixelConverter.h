#pragma once

#include "PlanarImage.h"

#include "amberglade/video/PixelBuffer.h"

struct SwsContext;

namespace amberglade {

// Converts captured BGRA frames into an encoder's planar YUV picture of the same size: BT.709
// coefficients, video (limited) range, as the encoders declare in their streams.
class PixelConverter {
public:
    PixelConverter(int width, int height, ChromaFormat chroma);
    ~PixelConverter();
    PixelConverter(const PixelConverter&) = delete;
    PixelConverter& operator=(const PixelConverter&) = delete;

    // False when the frame's size differs from the converter's or the conversion fails.
    bool convert(const PixelBuffer& frame, PlanarImage& picture);

private:
    int width_;
    int height_;
    SwsContext* context_;
};

}  // namespace amberglade

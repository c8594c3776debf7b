#pragma once

#include "PlanarImage.h"

#include <cstddef>
#include <cstdint>

namespace amberglade {

// BGRA at its own size to BT.709 video-range planes, in integer fixed point with rounding: white
// gives Y 235, black Y 16, any grey Cb = Cr = 128. Each 4:2:0 chroma sample is the mean of its 2×2
// block; a last odd column or row stands alone. Written as plain loops over rows so the compiler
// vectorises them; the caller spreads bands of rows over threads.
struct BgraSource {
    const std::uint8_t* pixels;
    std::size_t bytesPerRow;
    int width;
    int height;
};

// Rows are counted in units that a band may not split: pairs of rows for 4:2:0 (one chroma row
// each), single rows for 4:4:4.
int rowUnits(int height, ChromaFormat chroma);

// Converts units [first, last) of `source` into `picture`, which has the source's size. Touches
// only the picture's rows of those units, so disjoint bands may run at the same time.
void convertRows(const BgraSource& source, PlanarImage& picture, int first, int last);

}  // namespace amberglade

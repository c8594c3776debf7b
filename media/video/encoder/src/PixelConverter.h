#pragma once

#include "PlanarImage.h"

#include "amberglade/video/PixelBuffer.h"
#include "amberglade/video/StreamSize.h"

#include <memory>

struct SwsContext;

namespace amberglade {

class RowBands;

// Turns captured BGRA frames into an encoder's planar YUV picture in one pass: scaled from the
// frame's own pixel size to the picture's size (averaging areas when it shrinks, so that small
// text stays legible) and converted to BT.709 coefficients, video (limited) range, as the encoders
// declare in their streams. The work runs in horizontal bands on several threads, so the capture
// hands on the display's picture untouched and the encoding thread waits for the conversion only as
// long as several cores take. A frame at the picture's own size takes a vectorised conversion of
// ours on a pool of the converter's threads, about four times as fast as libswscale's generic
// path; a frame to scale takes libswscale's pass on its slice threads. Used by one thread at a time.
class PixelConverter {
public:
    // The most slice threads: beyond four the conversion waits on memory more than on arithmetic.
    static constexpr int mostThreads = 4;
    // As many threads as this process may use cores, at most `mostThreads`.
    static int defaultThreads();

    // For pictures of `width` × `height`; `threads` of 1 converts on the caller's thread alone.
    PixelConverter(int width, int height, ChromaFormat chroma, int threads = defaultThreads());
    ~PixelConverter();
    PixelConverter(const PixelConverter&) = delete;
    PixelConverter& operator=(const PixelConverter&) = delete;

    // False when the picture is not of the converter's size and format, or libswscale cannot scale
    // from the frame's size. A frame of a new size to scale from costs a new context; the last one
    // is kept. The first frame at the picture's size starts the converter's threads.
    bool convert(const PixelBuffer& frame, PlanarImage& picture);

private:
    bool prepare(StreamSize from);
    void convertUnscaled(const PixelBuffer& frame, PlanarImage& picture);

    StreamSize to_;
    ChromaFormat chroma_;
    int threads_;
    StreamSize from_;
    SwsContext* context_ = nullptr;
    std::unique_ptr<RowBands> bands_;
};

}  // namespace amberglade

#pragma once

#include "PlanarImage.h"

#include "amberglade/video/PixelBuffer.h"
#include "amberglade/video/StreamSize.h"

struct SwsContext;

namespace amberglade {

// Turns captured BGRA frames into an encoder's planar YUV picture in one pass: scaled from the
// frame's own pixel size to the picture's size (averaging areas when it shrinks, so that small
// text stays legible) and converted to BT.709 coefficients, video (limited) range, as the encoders
// declare in their streams. The work runs in horizontal slices on threads of libswscale's own, so
// the capture hands on the display's picture untouched and the encoding thread waits for the
// conversion only as long as several cores take. Used by one thread at a time.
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
    // from the frame's size. A frame of a new size costs a new context; the last one is kept.
    bool convert(const PixelBuffer& frame, PlanarImage& picture);

private:
    bool prepare(StreamSize from);

    StreamSize to_;
    ChromaFormat chroma_;
    int threads_;
    StreamSize from_;
    SwsContext* context_ = nullptr;
};

}  // namespace amberglade

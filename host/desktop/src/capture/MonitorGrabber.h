#pragma once

#include <memory>
#include <optional>

#include "amberglade/video/PixelBuffer.h"
#include "amberglade/video/StreamSize.h"
#include "capture/CursorOverlay.h"
#include "capture/FramePool.h"
#include "capture/MonitorArea.h"
#include "capture/ShmSegment.h"
#include "x11/X11Connection.h"

namespace amberglade::desktop {

// Grabs a rectangle of the root window into frames that stand for a chosen size. A frame is the
// shared memory the server wrote into, handed on without a copy at the rectangle's own size; for
// any other size its `scaledSize` says so and the encoder scales it while converting it, on
// several cores, so the grabbing thread never pays for the scaling. Used by one thread at a time.
class MonitorGrabber {
public:
    // Frames out at once per rectangle size; a grab while all are out gives nothing.
    static constexpr std::size_t framesInFlight = 3;

    // Throws `X11Error` unless the server shares memory through file descriptors and its screen
    // holds 32-bit BGRX pixels.
    explicit MonitorGrabber(std::shared_ptr<X11Connection> connection);

    // The picture of `area` (which must lie inside the root window), standing for `size`, with the pointer
    // drawn in when `cursor` is given. Absent when every frame of that size is still in use, or
    // when the server refused the grab because the screen changed under it. Throws `X11Error` when
    // the connection broke.
    std::optional<PixelBuffer> grab(const CaptureArea& area, StreamSize size, const CapturedCursor* cursor);

private:
    std::shared_ptr<ShmSegment> segmentFor(const CaptureArea& area);

    std::shared_ptr<X11Connection> connection_;
    std::optional<FramePool<ShmSegment>> segments_;
    std::size_t segmentSize_ = 0;
};

}  // namespace amberglade::desktop

#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "amberglade/video/PixelBuffer.h"
#include "amberglade/video/StreamSize.h"
#include "x11/X11Connection.h"

namespace amberglade::desktop {

// One running capture of one display on a thread of its own: it follows the screen's damage and
// grabs the display's monitor when something on it changed, at most once in each frame interval
// (of a fixed grid, see `nextLookAt`) and only while the owner is ready for a frame (each frame
// handed on uses that up). The monitor's
// place is read before every grab and every quarter second while nothing changes, so a monitor
// that moves or changes mode is followed, and one that vanishes ends the stream.
class X11CaptureStream {
public:
    struct Filter {
        std::uint32_t displayID = 0;
        // Kept, not applied: a grab of the X screen cannot leave a window out.
        std::vector<std::uint32_t> excludedWindows;
    };
    struct Configuration {
        StreamSize size;
        int frameRate = 0;
        bool showsCursor = false;
        bool fullColor = false;  // frames are BGRA either way
    };

    // Both are called on the stream's thread.
    using FrameSink = std::function<void(const PixelBuffer& frame, std::uint64_t captureTime)>;
    // Told once when the stream ended on its own: a `ScreenCapture::CaptureError`
    // (`displayNotFound`) or an `X11Error`. Must not call `stop`.
    using StopSink = std::function<void(std::exception_ptr error)>;

    // Opens a connection of its own to $DISPLAY and checks what capture needs. Throws `X11Error`,
    // std::invalid_argument for a size or frame rate below 1.
    X11CaptureStream(Filter filter, Configuration configuration, FrameSink onFrame, StopSink onStop);
    // Stops the thread.
    ~X11CaptureStream();
    X11CaptureStream(const X11CaptureStream&) = delete;
    X11CaptureStream& operator=(const X11CaptureStream&) = delete;

    void start();
    // Take effect together before the next grab, which they cause, so that no frame mixes the old
    // display with the new size. Throw `ScreenCapture::CaptureError` (`notRunning`) once the
    // stream ended; `update` throws std::invalid_argument as the constructor does.
    void update(const Filter& filter, const Configuration& configuration);
    void updateContentFilter(const Filter& filter);
    // The owner takes the next frame: the next change (or the one that waits) is grabbed. Any thread.
    void readyForNextFrame();
    // Ends the thread and waits for it; no sink is called afterwards. Idempotent.
    void stop();

private:
    class Loop;

    void handOver(const PixelBuffer& frame, std::uint64_t captureTime);
    void didEnd(std::exception_ptr error);
    void wake() const;
    void throwIfEnded() const;

    std::shared_ptr<X11Connection> connection_;
    FrameSink onFrame_;
    StopSink onStop_;
    int wakeFd_ = -1;

    mutable std::mutex mutex_;  // guards the values below, shared with the thread
    Filter filter_;
    Configuration configuration_;
    bool changed_ = false;
    bool ownerReady_ = true;
    bool stopRequested_ = false;
    bool ended_ = false;

    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace amberglade::desktop

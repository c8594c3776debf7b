#pragma once

#include "amberglade/audio/PcmBuffer.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/video/PixelBuffer.h"
#include "amberglade/video/StreamSize.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>

namespace amberglade::desktop {

// Captures one display for one stream: frames of the display at the stream's size, at most at the
// stream's frame rate and no faster than the owner takes them, delivered on the owner's queue with
// the uptime (ns) at which they were grabbed; with sound, the computer's sound beside them. While
// it runs, the capture can move to another display, size, frame rate and colour mode and switch
// its sound on or off without stopping. The stream pipeline drives one; tests hand in captures of
// their own.
//
// The operations other than the handlers' setters and `readyForNextFrame` block until done and
// must not be called on the owner's queue. Captures live in a `std::shared_ptr`.
class ScreenCapturer {
public:
    struct CaptureError : std::exception {
        enum class Kind {
            displayNotFound,  // no display with the id (any more)
            notRunning,       // the operation needs a running capture
        };

        explicit CaptureError(Kind failure) : kind(failure) {}
        const char* what() const noexcept override;

        Kind kind;
    };

    // `frame` is BGRA whatever the colour mode and stands for the stream's size (`scaledSize`); its
    // pixels may be of the display's own size, which the encoder scales while it converts them.
    using FrameHandler = std::function<void(const PixelBuffer& frame, std::uint64_t captureTime)>;
    // `error` is a `CaptureError` (`displayNotFound` when the display went away) or the platform's
    // own error (an `X11Error` when the X server went away). `byUser` tells that the user ended the
    // sharing.
    using StopHandler = std::function<void(std::exception_ptr error, bool byUser)>;
    // Sound as wire PCM with the uptime (ns) of its first frame, on the sound capture's own queue.
    using AudioHandler = std::function<void(const PcmBuffer& buffer, std::uint64_t captureTime)>;

    virtual ~ScreenCapturer() = default;

    // Set before `start`; they are not read concurrently with these calls.
    virtual void setFrameHandler(FrameHandler handler) = 0;
    // Told, on the queue, when the capture stopped without `stop` being asked.
    virtual void setStopHandler(StopHandler handler) = 0;

    // Starts capturing, with sound when asked and the capture has sound. Throws `CaptureError`
    // (`displayNotFound`), the platform's error when the display cannot be captured,
    // std::invalid_argument for a size or frame rate below 1. A capture stopped meanwhile starts
    // nothing and returns normally.
    virtual void start(std::uint32_t displayID, StreamSize size, int frameRate, bool capturesAudio, bool fullColor) = 0;
    // Moves the running capture to a display (the same one or another) with a new size, frame rate
    // and colour mode. Throws `CaptureError` (`notRunning`, `displayNotFound`) or the platform's
    // error; on a failure the capture goes on as it was.
    virtual void switchDisplay(std::uint32_t displayID, StreamSize size, int frameRate, bool fullColor) = 0;
    // The windows to leave out of the capture; ids that name no window are dropped. Throws the
    // platform's error when the windows cannot be looked up.
    virtual void setExcludedWindows(const std::set<std::uint32_t>& windowIDs) = 0;
    // Switches the sound on or off. Throws `CaptureError` (`notRunning`) for a capture without
    // sound or one that does not run.
    virtual void setCapturesAudio(bool capturesAudio) = 0;
    // Stops for good, sound included; a second call does nothing. No frame or stop is delivered
    // once it returned.
    virtual void stop() = 0;

    // The owner is done with the last frame and takes the next one. After each frame the capture
    // grabs nothing until told so: a busy owner costs no grabs that would be thrown away, and the
    // frame it then gets is the picture as it is when it became ready, not one grabbed while it
    // was busy. A capture is ready for its first frame when it starts. Called on the owner's queue.
    virtual void readyForNextFrame() = 0;
};

// The host's capture of its X displays (`ScreenCapture`). Frames and stops are delivered on
// `queue`, which must outlive the capture; `showsCursor` draws the pointer into the frames. With
// `onAudio` the capture records the computer's sound too, else it has none.
std::shared_ptr<ScreenCapturer> makeScreenCapturer(SerialQueue& queue, bool showsCursor,
                                                   ScreenCapturer::AudioHandler onAudio = {});

}  // namespace amberglade::desktop

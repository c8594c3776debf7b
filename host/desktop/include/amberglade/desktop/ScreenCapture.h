#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "amberglade/core/SerialQueue.h"
#include "amberglade/desktop/ScreenCapturer.h"
#include "amberglade/desktop/SoundCapturer.h"
#include "amberglade/video/PixelBuffer.h"
#include "amberglade/video/StreamSize.h"

namespace amberglade::desktop {

class X11CaptureStream;
class X11Connection;

// Captures one display for one stream: the display's RandR monitor grabbed from the X screen,
// at most at the stream's frame rate, only when something on the display changed and only once
// the owner is ready for the next frame. Frames stand for the stream's size (their `scaledSize`) but keep the monitor's own pixels, handed on
// without a copy: the encoder scales them in the pass that converts them. Frames arrive on the owner's queue with the uptime (ns) at which they were
// grabbed. With an audio handler it also records the computer's sound (by default `SystemSoundCapture`).
// While it runs, the capture can move to another display, size, frame rate and colour mode and
// switch its sound on or off without stopping.
//
// The operations other than the handlers' setters and `readyForNextFrame` block until done and
// must not be called on the capture's queue. The capture lives in a `std::shared_ptr` (see `make`).
class ScreenCapture final : public ScreenCapturer, public std::enable_shared_from_this<ScreenCapture> {
public:
    // Where a display lies on the X screen now: its monitor's rectangle in root-window pixels.
    struct Display {
        std::uint32_t id = 0;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;

        bool operator==(const Display&) const = default;
    };

    // Frames and stops are delivered on `queue`, which must outlive the capture. `showsCursor`
    // draws the pointer into the frames.
    static std::shared_ptr<ScreenCapture> make(SerialQueue& queue, bool showsCursor);
    ~ScreenCapture() override;
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Set before `start`; they are not read concurrently with these calls.
    void setFrameHandler(FrameHandler handler) override { onFrame_ = std::move(handler); }
    // Told, on the queue, when the capture stopped without `stop` being asked.
    void setStopHandler(StopHandler handler) override { onStop_ = std::move(handler); }
    // Without one the capture records no sound, whatever is asked. The sound is recorded by what
    // `makeSound` makes.
    void setAudioHandler(AudioHandler handler, const SoundCapturerFactory& makeSound = makeSystemSoundCapturer);

    // Reads the display's place afresh. Throws `CaptureError` (`displayNotFound`) or `X11Error`.
    Display display(std::uint32_t displayID);

    // Starts capturing, with sound when asked and an audio handler is set. Throws `CaptureError`
    // (`displayNotFound`), `X11Error` when the X server cannot be reached or lacks what capture
    // needs, std::invalid_argument for a size or frame rate below 1. A capture stopped meanwhile
    // starts nothing and returns normally. A sound server that cannot be reached is logged and
    // the picture goes on without sound.
    void start(std::uint32_t displayID, StreamSize size, int frameRate, bool capturesAudio, bool fullColor) override;

    // Moves the running capture to a display (the same one or another) with a new size, frame rate
    // and colour mode. Throws `CaptureError` (`notRunning`, `displayNotFound`) or `X11Error`; on a
    // failure the capture goes on as it was.
    void switchDisplay(std::uint32_t displayID, StreamSize size, int frameRate, bool fullColor) override;

    // The windows to leave out of the capture; ids that name no window are dropped. The X server
    // draws every window into the screen that is grabbed, so on X11 the windows stay in the
    // frames: the list is kept and travels with every start and move, nothing more. Throws
    // `X11Error` when the windows cannot be looked up.
    void setExcludedWindows(const std::set<std::uint32_t>& windowIDs) override;
    std::vector<std::uint32_t> excludedWindows();

    // Switches the sound on or off. Throws `CaptureError` (`notRunning`) without an audio handler
    // or a running capture.
    void setCapturesAudio(bool capturesAudio) override;

    // Stops for good, sound included; a second call does nothing. No frame or stop is delivered once it returned.
    void stop() override;

    // On the capture's queue; does nothing while no capture runs.
    void readyForNextFrame() override;

private:
    struct Settings {
        StreamSize size;
        int frameRate = 0;
        bool fullColor = false;
    };

    ScreenCapture(SerialQueue& queue, bool showsCursor);

    std::shared_ptr<X11Connection> connection();
    std::shared_ptr<X11CaptureStream> makeStream(std::uint32_t displayID, const Settings& settings);
    void didOutput(const PixelBuffer& frame, std::uint64_t captureTime);
    void didStop(std::exception_ptr error);
    void startSound();

    SerialQueue& queue_;
    const bool showsCursor_;
    FrameHandler onFrame_;
    StopHandler onStop_;
    // Present once an audio handler is set.
    std::unique_ptr<SoundCapturer> sound_;

    // Read and written on `queue_` only.
    std::shared_ptr<X11CaptureStream> stream_;
    bool isStopped_ = false;
    bool capturesAudio_ = false;
    std::vector<std::uint32_t> excludedWindows_;
    std::optional<std::uint32_t> displayID_;
    // For looking displays and windows up; the stream has a connection of its own for its events.
    std::shared_ptr<X11Connection> connection_;
};

}  // namespace amberglade::desktop

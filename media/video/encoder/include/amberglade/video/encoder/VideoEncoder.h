#pragma once

#include "amberglade/core/SerialQueue.h"
#include "amberglade/video/PixelBuffer.h"
#include "amberglade/video/StreamSize.h"
#include "amberglade/video/encoder/EncodedFrame.h"
#include "amberglade/video/encoder/VideoEncoderError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace amberglade {

// Turns the frames of one captured display into H.264, or HEVC 4:4:4 for full colour. Each
// encoder runs a thread of its own; its completions run there. It encodes without delay: each
// frame's output comes before the next frame is taken.
class VideoEncoder {
public:
    struct Settings {
        StreamSize size;
        int frameRate = 0;
        int bitRate = 0;              // bits per second; 0 for constant quality
        double keyframeInterval = 0;  // seconds; 0 for keyframes only when asked
        bool fullColor = false;
    };

    // Called once for every frame `encode` took, on the encoder's own thread: the frame, or none
    // when nothing came of it (the codec dropped or failed it, or the encoder ended first).
    using Completion = std::function<void(std::optional<EncodedFrame>)>;

    // An encoder on libx265 for full colour, falling back to libx264 (logged) where HEVC 4:4:4
    // cannot encode. Throws VideoEncoderError when not even H.264 opens.
    static std::shared_ptr<VideoEncoder> make(const Settings& settings);
    // Opening an encoder can take long (HEVC above all), so this opens it on a worker thread of
    // `runtime`, never on a serial queue, and calls `done` there with the encoder or the error.
    static void makeInBackground(
        Settings settings, Runtime& runtime,
        std::function<void(std::shared_ptr<VideoEncoder>, std::optional<VideoEncoderError>)> done);

    // Frames still queued complete with none; waits for the completion in progress unless
    // released by it.
    virtual ~VideoEncoder() = default;

    // True when it encodes HEVC 4:4:4, false for H.264.
    virtual bool isFullColor() const = 0;
    // Takes effect before the next frame the encoder's thread takes. Any thread. Throws
    // VideoEncoderError (`settingNotSupported`) for a rate of 0 or less, or an encoder opened for
    // constant quality.
    virtual void setBitRate(std::int64_t bitsPerSecond) = 0;
    // Queues one frame, which must stand for a picture of the encoder's size (its `scaledSize`);
    // its pixels may be of any size, and are scaled in the same pass that converts them, on
    // several cores. The pixels are read on the encoder's thread and let go before the frame is
    // encoded. `forceKeyframe` asks for an IDR picture. Any thread. The completion is
    // called exactly once when this returns; when it throws VideoEncoderError (`wrongFrameSize`,
    // `stopped`) it is never called.
    virtual void encode(PixelBuffer frame, std::uint64_t captureTime, bool forceKeyframe, Completion completion) = 0;
};

}  // namespace amberglade

#pragma once

#include "amberglade/core/SerialQueue.h"
#include "amberglade/desktop/ScreenCapturer.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/session/StreamAdaptation.h"
#include "amberglade/transport/MessageOutlet.h"
#include "amberglade/video/PixelBuffer.h"
#include "amberglade/video/StreamSize.h"
#include "amberglade/video/encoder/VideoEncoder.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace amberglade::session {

// Carries one captured display to the Viewer as one video stream: frames from the capture, the
// drop rules, the encoder, and every encoded frame as a `videoFrame` on the session's video
// stream (primary) or thumbnails stream (thumbnail), each keyframe preceded by a
// `streamConfiguration`. The primary stream also measures acknowledgements, drops and encode
// times and, once a second, adapts its bit rate (and in the automatic mode proposes rungs of the
// ladder), sends a `streamReport` and hands its owner a `StreamStatus`.
//
// Latency comes first: a frame is dropped, never queued, while the stream is backed up. The
// capture is asked for the next frame as soon as the encoder takes one, so the next grab overlaps
// the encode; that frame waits for the encoder, and nothing more is grabbed until it went in (or
// was dropped), so no grab is thrown away for a busy encoder and the frame it gets next is the
// newest one grabbed.
//
// All state lives on the pipeline's own queue, which the capture shares. `start`, `switchTo`,
// `setQuality`, `applyStep` and `apply` block until done, throw, must not be called on that
// queue, and must not overlap (the owner chains them). `acknowledge` and `requestKeyframe` may be
// called from any thread.
class StreamPipeline : public std::enable_shared_from_this<StreamPipeline> {
public:
    using Profile = StreamProfile;

    static constexpr const char* queueLabel = "com.brel.amberglade.host.capture";

    // Once a second, on the pipeline's queue (primary only).
    using StatusHandler = std::function<void(const StreamStatus& status)>;
    // The capture stopped without being asked, on the pipeline's queue; `atTheMac` when the user
    // ended the sharing.
    using StopHandler = std::function<void(const std::shared_ptr<StreamPipeline>& pipeline, bool atTheMac)>;
    // The automatic ladder wants the rung with this index, on the pipeline's queue.
    using StepHandler = std::function<void(int step)>;

    // Throws VideoEncoderError.
    using EncoderFactory = std::function<std::shared_ptr<VideoEncoder>(const VideoEncoder::Settings& settings)>;
    using FrameRateLimiter = std::function<int(int viewerFrameRate, std::uint32_t displayID)>;

    // What the owner chose. The handlers should hold the owner weakly.
    struct Setup {
        Profile profile;                     // its `kind` is the pipeline's kind
        std::optional<QualityMode> quality;  // none for thumbnails
        DisplayInfo display;
        int viewerFrameRate = 60;
        int topFrameRate = 60;  // `frameRateLimit(viewerFrameRate, display.id)`
        bool decodesFullColor = false;
        bool capturesAudio = false;
        // The capture's sound goes here, on the sound capture's queue; none: no sound at all.
        desktop::ScreenCapturer::AudioHandler onAudio;
        StatusHandler onStatus;
        StopHandler onStop;
        StepHandler onStep;
    };

    // Everything the pipeline works with, for owners (and tests) that bring their own.
    struct Parts {
        // Where the messages go, used on the pipeline's queue.
        std::shared_ptr<transport::MessageOutlet> outlet;
        std::shared_ptr<SerialQueue> queue;
        // Delivers on `queue`.
        std::shared_ptr<desktop::ScreenCapturer> capture;
        // The first encoder; none: made with `makeEncoder` for the fitted size.
        std::shared_ptr<VideoEncoder> encoder;
        EncoderFactory makeEncoder;       // empty: `VideoEncoder::make`
        FrameRateLimiter frameRateLimit;  // empty: `session::frameRateLimit`
    };

    // What the pipeline streams now, for looking at from outside.
    struct State {
        Profile profile;
        std::optional<QualityMode> quality;
        DisplayInfo display;
        StreamSize size;
        int topFrameRate = 0;
        AutoLadder ladder;
        BitrateController bitrateController;
        bool isFullColor = false;
        std::uint64_t sequence = 0;  // of the last frame sent
    };

    // A pipeline on a queue of its own in `runtime`, with its capture (the pointer drawn in for
    // thumbnails only) and its first encoder. Throws VideoEncoderError when no encoder can be made.
    static std::shared_ptr<StreamPipeline> make(Setup setup, std::shared_ptr<transport::MessageOutlet> outlet,
                                                Runtime& runtime = Runtime::shared());
    static std::shared_ptr<StreamPipeline> make(Setup setup, Parts parts);

    // The encoder settings of a profile at a size.
    static VideoEncoder::Settings encoderSettings(StreamSize size, const Profile& profile);
    // The most frames that may be sent and not yet acknowledged (primary only).
    static std::uint64_t unacknowledgedLimit(int frameRate);

    ~StreamPipeline();
    StreamPipeline(const StreamPipeline&) = delete;
    StreamPipeline& operator=(const StreamPipeline&) = delete;

    StreamKind kind() const { return kind_; }
    SerialQueue& queue() const { return *queue_; }
    // For stopping it and changing its excluded windows.
    const std::shared_ptr<desktop::ScreenCapturer>& capture() const { return capture_; }

    // Starts the capture. Throws what the capture throws.
    void start();
    // Moves to another display, taking the quality mode's profile for the new display's frame-rate
    // limit when that limit differs.
    void switchTo(const DisplayInfo& display);
    // Rebuilds the ladder and takes the mode's profile, even for the mode already set.
    void setQuality(QualityMode mode);
    // The rung with this index, in the automatic mode only.
    void applyStep(int step);
    // The reconfiguration behind the three above: a new encoder when the size, frame rate or colour
    // mode changes, the capture moved, then the first frame after it a keyframe. Throws
    // VideoEncoderError or what the capture throws; the pipeline then streams what it streamed.
    void apply(const Profile& profile, const DisplayInfo& display);

    // The capture's sound on or off. Throws `ScreenCapturer::CaptureError` (`notRunning`) for a
    // pipeline without sound or a capture that does not run.
    void setCapturesAudio(bool capturesAudio);
    // Throws what the capture throws.
    void setExcludedWindows(const std::set<std::uint32_t>& windowIDs);
    // Stops the capture for good.
    void stopCapture();

    // The Viewer acknowledged the frame with this sequence number.
    void acknowledge(std::uint64_t sequence);
    // The next encoded frame is a keyframe.
    void requestKeyframe();

    // Any thread but the pipeline's queue.
    State state() const;

private:
    struct WaitingFrame {
        PixelBuffer frame;
        std::uint64_t captureTime;
    };

    StreamPipeline(Setup setup, Parts parts, std::shared_ptr<VideoEncoder> encoder);

    std::uint64_t now() const;
    void handleCapturedFrame(const PixelBuffer& frame, std::uint64_t captureTime);
    // Tells the capture to grab the next frame unless it already may or a grabbed frame waits.
    void askForNextFrame();
    // The drop rules: the frame goes into the encoder, waits for it, or is dropped.
    void admit(const PixelBuffer& frame, std::uint64_t captureTime);
    void dropForNetwork();
    void encode(const PixelBuffer& frame, std::uint64_t captureTime);
    void finishEncoding(std::optional<EncodedFrame> frame, std::uint32_t displayID, std::uint64_t encoderGeneration,
                        bool wantedKeyframe);
    void send(EncodedFrame frame);
    void runPerSecondStep(const StreamMeter::Window& window);
    void captureStopped(std::exception_ptr error, bool atTheMac);
    void requireOffQueue(const char* operation) const;

    // Set at creation, never changed.
    const StreamKind kind_;
    const std::shared_ptr<transport::MessageOutlet> outlet_;
    const StatusHandler onStatus_;
    const StopHandler onStop_;
    const StepHandler onStep_;
    const bool decodesFullColor_;
    const bool capturesAudio_;
    const int viewerFrameRate_;
    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<desktop::ScreenCapturer> capture_;
    const EncoderFactory makeEncoder_;
    const FrameRateLimiter frameRateLimit_;

    // Everything below is touched on `queue_` only.
    Profile profile_;
    std::optional<QualityMode> quality_;
    AutoLadder ladder_;
    int topFrameRate_;
    DisplayInfo display_;
    StreamSize size_;
    std::shared_ptr<VideoEncoder> encoder_;
    // Tells the outputs of a replaced encoder from those of the current one.
    std::uint64_t encoderGeneration_ = 0;
    bool isEncoding_ = false;
    std::optional<WaitingFrame> waitingFrame_;
    // The capture may grab a frame: it was asked for one (or just started) and has not handed it over.
    bool captureAsked_ = true;
    bool keyframeRequested_ = true;
    std::uint64_t sequence_ = 0;
    std::uint64_t acknowledged_ = 0;
    std::map<std::uint64_t, std::uint64_t> sentAt_;  // sequence → uptime ns
    StreamCounters counters_;
    StreamMeter meter_;
    BitrateController bitrateController_;
    bool isSwitching_ = false;
    std::uint64_t acceptsFramesAfter_ = 0;
    std::optional<std::uint64_t> awaitingFirstFrameSince_;
    std::uint64_t encodeStartedAt_ = 0;
};

}  // namespace amberglade::session

#pragma once

#include "RecordingOutlet.h"

#include "amberglade/core/SerialQueue.h"
#include "amberglade/session/StreamPipeline.h"
#include "amberglade/video/encoder/VideoEncoder.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace amberglade::testing {

// Real libx264/libx265 encoders whose outputs wait, on the encoder's thread, until the test lets
// them through; so a test decides when the encoder is busy and when it finishes.
class EncoderGate : public std::enable_shared_from_this<EncoderGate> {
public:
    // Outputs pass as they come (the default) or wait for `release`.
    void hold();
    void open();
    void release(std::size_t count = 1);
    // True once `count` outputs have been handed over in all, each one's hop to the pipeline queued.
    bool waitForOutputs(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::size_t outputs() const;

    // The next submitted frame is refused with `code` instead of being encoded.
    void refuseNext(VideoEncoderError::Code code);
    // Whether each submitted frame was forced to be a keyframe, in order.
    std::vector<bool> forcedKeyframes() const;

    // `encoder` behind the gate.
    std::shared_ptr<VideoEncoder> gated(std::shared_ptr<VideoEncoder> encoder);

private:
    class GatedEncoder;

    // Blocks the encoder's thread until this output may pass.
    void awaitTurn(const std::shared_ptr<bool>& invalidated);
    void handedOver();
    void invalidate(const std::shared_ptr<bool>& invalidated);
    std::optional<VideoEncoderError::Code> submit(bool forceKeyframe);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool isOpen_ = true;
    std::size_t released_ = 0;
    std::size_t passed_ = 0;
    std::size_t handedOver_ = 0;
    std::optional<VideoEncoderError::Code> refusal_;
    std::vector<bool> forced_;
};

// Makes the pipeline's encoders on the gate, keeping the settings of each, and fails when told.
class EncoderRecorder {
public:
    explicit EncoderRecorder(std::shared_ptr<EncoderGate> gate) : gate_(std::move(gate)) {}

    session::StreamPipeline::EncoderFactory factory();
    std::vector<VideoEncoder::Settings> made() const;
    void failNext() { failNext_ = true; }

private:
    std::shared_ptr<EncoderGate> gate_;
    mutable std::mutex mutex_;
    std::vector<VideoEncoder::Settings> made_;
    bool failNext_ = false;
};

// The capture as the pipeline drives it, with frames and stops handed in by the test.
class FakeCapture final : public desktop::ScreenCapturer {
public:
    struct Call {
        std::string operation;  // "start", "switchDisplay", "setCapturesAudio", "setExcludedWindows" or "stop"
        std::uint32_t displayID;
        StreamSize size;
        int frameRate;
        bool fullColor;
        bool capturesAudio = false;
        std::set<std::uint32_t> windowIDs;
    };

    // The capture for the pipeline's parts; it does not own the fake, which must outlive the pipeline.
    std::shared_ptr<desktop::ScreenCapturer> capturer() {
        return std::shared_ptr<desktop::ScreenCapturer>(std::shared_ptr<void>(), this);
    }

    void setFrameHandler(FrameHandler handler) override;
    void setStopHandler(StopHandler handler) override;
    void start(std::uint32_t displayID, StreamSize size, int frameRate, bool capturesAudio, bool fullColor) override;
    void switchDisplay(std::uint32_t displayID, StreamSize size, int frameRate, bool fullColor) override;
    void setExcludedWindows(const std::set<std::uint32_t>& windowIDs) override;
    void setCapturesAudio(bool capturesAudio) override;
    void stop() override;
    void readyForNextFrame() override;

    // How often the pipeline said it was ready for the next frame.
    std::size_t readiness() const;

    // Runs the pipeline's frame handler on its queue, as the capture does, and waits for it.
    void deliver(SerialQueue& queue, const PixelBuffer& frame, std::uint64_t captureTime);
    void stop(SerialQueue& queue, std::exception_ptr error, bool byUser);

    std::vector<Call> calls() const;
    // Runs inside the next moves of the capture, on the caller's thread, before they succeed or fail.
    void whileSwitching(std::function<void()> action) { whileSwitching_ = std::move(action); }
    // Runs inside the next starts of the capture, on the caller's thread, before they succeed or fail.
    void whileStarting(std::function<void()> action) { whileStarting_ = std::move(action); }
    void failSwitches(std::exception_ptr error) { switchFailure_ = std::move(error); }
    void failStarts(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        startFailure_ = std::move(error);
    }
    void failExclusions(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        exclusionFailure_ = std::move(error);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    FrameHandler onFrame_;
    StopHandler onStop_;
    std::function<void()> whileSwitching_;
    std::function<void()> whileStarting_;
    std::exception_ptr switchFailure_;
    std::exception_ptr startFailure_;
    std::exception_ptr exclusionFailure_;
    std::size_t readiness_ = 0;
};

}  // namespace amberglade::testing

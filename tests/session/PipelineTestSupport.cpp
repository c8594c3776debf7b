#include "PipelineTestSupport.h"

#include <stdexcept>
#include <utility>

namespace amberglade::testing {

StreamPipeline::Outlet RecordingOutlet::outlet() {
    return StreamPipeline::Outlet{
        [this](const Message& message) {
            std::function<void(const Message&)> observer;
            {
                const std::lock_guard lock(mutex_);
                messages_.push_back(message);
                observer = observer_;
                changed_.notify_all();
            }
            if (observer) observer(message);
        },
        [this](StreamKind kind) {
            const std::lock_guard lock(mutex_);
            return pending_[kind];
        },
    };
}

void RecordingOutlet::setPending(StreamKind kind, std::int64_t count) {
    const std::lock_guard lock(mutex_);
    pending_[kind] = count;
}

std::vector<Message> RecordingOutlet::messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
}

void RecordingOutlet::onSend(std::function<void(const Message&)> observer) {
    const std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

bool RecordingOutlet::waitFor(const std::function<bool(const std::vector<Message>&)>& wanted,
                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return wanted(messages_); });
}

class EncoderGate::Session final : public CompressionSession {
public:
    Session(std::unique_ptr<CompressionSession> inner, std::shared_ptr<EncoderGate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    ~Session() override { invalidate(); }

    std::int32_t setProperty(CompressionProperty key, const PropertyValue& value) override {
        return inner_->setProperty(key, value);
    }
    std::int32_t prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }

    std::int32_t encodeFrame(PixelBuffer frame, MediaTime presentationTime, bool forceKeyFrame,
                             OutputHandler handler) override {
        if (const std::optional<std::int32_t> refusal = gate_->submit(forceKeyFrame)) return *refusal;
        return inner_->encodeFrame(
            std::move(frame), presentationTime, forceKeyFrame,
            [gate = gate_, invalidated = invalidated_, handler = std::move(handler)](
                std::int32_t status, std::uint32_t flags, const SampleBuffer* sample) {
                gate->awaitTurn(invalidated);
                handler(status, flags, sample);
                gate->handedOver();
            });
    }

    // The outputs of an ended session pass at once, whatever the gate says, as its end waits for them.
    void invalidate() override {
        gate_->invalidate(invalidated_);
        inner_->invalidate();
    }

private:
    std::unique_ptr<CompressionSession> inner_;
    std::shared_ptr<EncoderGate> gate_;
    std::shared_ptr<bool> invalidated_ = std::make_shared<bool>(false);
};

void EncoderGate::hold() {
    const std::lock_guard lock(mutex_);
    isOpen_ = false;
    released_ = passed_;
}

void EncoderGate::open() {
    const std::lock_guard lock(mutex_);
    isOpen_ = true;
    changed_.notify_all();
}

void EncoderGate::release(std::size_t count) {
    const std::lock_guard lock(mutex_);
    released_ += count;
    changed_.notify_all();
}

bool EncoderGate::waitForOutputs(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return handedOver_ >= count; });
}

std::size_t EncoderGate::outputs() const {
    const std::lock_guard lock(mutex_);
    return handedOver_;
}

void EncoderGate::refuseNext(std::int32_t status) {
    const std::lock_guard lock(mutex_);
    refusal_ = status;
}

std::vector<bool> EncoderGate::forcedKeyframes() const {
    const std::lock_guard lock(mutex_);
    return forced_;
}

VideoEncoder::SessionMaker EncoderGate::sessionMaker() {
    return [gate = shared_from_this()](int width, int height, FourCharCode codecType,
                                       std::int32_t& status) -> std::unique_ptr<CompressionSession> {
        std::unique_ptr<CompressionSession> inner = makeCompressionSession(width, height, codecType, status);
        if (!inner) return nullptr;
        return std::make_unique<Session>(std::move(inner), gate);
    };
}

void EncoderGate::awaitTurn(const std::shared_ptr<bool>& invalidated) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return isOpen_ || released_ > passed_ || *invalidated; });
    if (!isOpen_ && !*invalidated) ++passed_;
}

void EncoderGate::handedOver() {
    const std::lock_guard lock(mutex_);
    ++handedOver_;
    changed_.notify_all();
}

void EncoderGate::invalidate(const std::shared_ptr<bool>& invalidated) {
    const std::lock_guard lock(mutex_);
    *invalidated = true;
    changed_.notify_all();
}

std::optional<std::int32_t> EncoderGate::submit(bool forceKeyframe) {
    const std::lock_guard lock(mutex_);
    forced_.push_back(forceKeyframe);
    return std::exchange(refusal_, std::nullopt);
}

StreamPipeline::EncoderFactory EncoderRecorder::factory() {
    return [this](const VideoEncoder::Settings& settings) {
        {
            const std::lock_guard lock(mutex_);
            if (std::exchange(failNext_, false)) throw VideoEncoderError::session(-1);
            made_.push_back(settings);
        }
        return std::make_shared<VideoEncoder>(settings, gate_->sessionMaker());
    };
}

std::vector<VideoEncoder::Settings> EncoderRecorder::made() const {
    const std::lock_guard lock(mutex_);
    return made_;
}

StreamPipeline::CaptureControl FakeCapture::control() {
    return StreamPipeline::CaptureControl{
        [this](ScreenCapture::FrameHandler onFrame, ScreenCapture::StopHandler onStop) {
            const std::lock_guard lock(mutex_);
            onFrame_ = std::move(onFrame);
            onStop_ = std::move(onStop);
        },
        [this](std::uint32_t displayID, StreamSize size, int frameRate, bool capturesAudio, bool fullColor) {
            if (whileStarting_) whileStarting_();
            const std::lock_guard lock(mutex_);
            if (startFailure_) std::rethrow_exception(startFailure_);
            calls_.push_back({"start", displayID, size, frameRate, fullColor, capturesAudio});
        },
        [this](std::uint32_t displayID, StreamSize size, int frameRate, bool fullColor) {
            if (whileSwitching_) whileSwitching_();
            const std::lock_guard lock(mutex_);
            if (switchFailure_) std::rethrow_exception(switchFailure_);
            calls_.push_back({"switchDisplay", displayID, size, frameRate, fullColor});
        },
        [this](bool capturesAudio) {
            const std::lock_guard lock(mutex_);
            calls_.push_back({"setCapturesAudio", 0, {}, 0, false, capturesAudio});
        },
        [this](const std::set<std::uint32_t>& windowIDs) {
            const std::lock_guard lock(mutex_);
            if (exclusionFailure_) std::rethrow_exception(exclusionFailure_);
            calls_.push_back({"setExcludedWindows", 0, {}, 0, false, false, windowIDs});
        },
        [this] {
            const std::lock_guard lock(mutex_);
            calls_.push_back({"stop", 0, {}, 0, false});
        },
    };
}

void FakeCapture::deliver(SerialQueue& queue, const PixelBuffer& frame, std::uint64_t captureTime) {
    ScreenCapture::FrameHandler onFrame;
    {
        const std::lock_guard lock(mutex_);
        onFrame = onFrame_;
    }
    if (!onFrame) throw std::logic_error("the pipeline has not started its capture");
    queue.sync([&] { onFrame(frame, captureTime); });
}

void FakeCapture::stop(SerialQueue& queue, std::exception_ptr error, bool byUser) {
    ScreenCapture::StopHandler onStop;
    {
        const std::lock_guard lock(mutex_);
        onStop = onStop_;
    }
    queue.sync([&] { onStop(error, byUser); });
}

std::vector<FakeCapture::Call> FakeCapture::calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace amberglade::testing

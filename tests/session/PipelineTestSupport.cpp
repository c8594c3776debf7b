/*
 * Gives the pipeline tests control over when encoded frames come out and what a capture does. An
 * EncoderRecorder's factory notes the settings, makes a real encoder and wraps it through the
 * EncoderGate; each output then waits at the gate before it goes on to the pipeline. FakeCapture
 * records the calls the pipeline makes and delivers frames or a stop on the queue a test names.
 * Tests and encoder threads meet in these objects, so their shared state is guarded by a mutex in
 * each.
 */
#include "PipelineTestSupport.h"

#include <stdexcept>
#include <utility>

namespace amberglade::testing {

using namespace amberglade::session;

class EncoderGate::GatedEncoder final : public VideoEncoder {
public:
    GatedEncoder(std::shared_ptr<VideoEncoder> inner, std::shared_ptr<EncoderGate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    // The outputs of an ended encoder pass at once, whatever the gate says, as its end waits for them.
    ~GatedEncoder() override {
        // Must come before the reset. With the gate held, outputs would go on waiting in awaitTurn
        // while the inner encoder's end waits for them, and neither would finish.
        gate_->invalidate(invalidated_);
        inner_.reset();
    }

    bool isFullColor() const override { return inner_->isFullColor(); }
    void setBitRate(std::int64_t bitsPerSecond) override { inner_->setBitRate(bitsPerSecond); }

    void encode(PixelBuffer frame, std::uint64_t captureTime, bool forceKeyframe, Completion completion) override {
        // A refused frame never reaches the inner encoder, and its completion is not called; the
        // caller gets the exception instead.
        if (const std::optional<VideoEncoderError::Code> refusal = gate_->submit(forceKeyframe)) {
            throw VideoEncoderError(*refusal);
        }
        // The callback holds the gate and the flag themselves and not this object, because it can
        // still run while the destructor is under way.
        inner_->encode(std::move(frame), captureTime, forceKeyframe,
                       [gate = gate_, invalidated = invalidated_,
                        completion = std::move(completion)](std::optional<EncodedFrame> encoded) {
                           gate->awaitTurn(invalidated);
                           completion(std::move(encoded));
                           // Counted only after the completion has returned, so a test that waits
                           // for an output knows the receiver is done with it.
                           gate->handedOver();
                       });
    }

private:
    std::shared_ptr<VideoEncoder> inner_;
    std::shared_ptr<EncoderGate> gate_;
    // One flag for each encoder, guarded by the gate's mutex: ending one encoder lets its own
    // outputs through and leaves those of another waiting.
    std::shared_ptr<bool> invalidated_ = std::make_shared<bool>(false);
};

void EncoderGate::hold() {
    const std::lock_guard lock(mutex_);
    isOpen_ = false;
    // Drops releases nobody used. With 5 released and 3 passed, both become 3, and the next output
    // waits for a new release.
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

// The count is the total since the gate was made, not since this call. Returns false if the time
// runs out first.
bool EncoderGate::waitForOutputs(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return handedOver_ >= count; });
}

std::size_t EncoderGate::outputs() const {
    const std::lock_guard lock(mutex_);
    return handedOver_;
}

void EncoderGate::refuseNext(VideoEncoderError::Code code) {
    const std::lock_guard lock(mutex_);
    refusal_ = code;
}

std::vector<bool> EncoderGate::forcedKeyframes() const {
    const std::lock_guard lock(mutex_);
    return forced_;
}

// The gate must already be owned by a shared_ptr, or shared_from_this throws.
std::shared_ptr<VideoEncoder> EncoderGate::gated(std::shared_ptr<VideoEncoder> encoder) {
    return std::make_shared<GatedEncoder>(std::move(encoder), shared_from_this());
}

void EncoderGate::awaitTurn(const std::shared_ptr<bool>& invalidated) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return isOpen_ || released_ > passed_ || *invalidated; });
    // Only an output that passes a held gate uses up a release; those going through an open gate
    // or from an ended encoder leave the count alone.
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

std::optional<VideoEncoderError::Code> EncoderGate::submit(bool forceKeyframe) {
    const std::lock_guard lock(mutex_);
    // Noted before the refusal is looked at, so refused frames appear in forcedKeyframes() too.
    forced_.push_back(forceKeyframe);
    // Reading the refusal clears it, so it hits one frame only.
    return std::exchange(refusal_, std::nullopt);
}

StreamPipeline::EncoderFactory EncoderRecorder::factory() {
    // The factory refers to this recorder, which must therefore outlive it.
    return [this](const VideoEncoder::Settings& settings) {
        {
            const std::lock_guard lock(mutex_);
            // Fails one time and then resets itself; the settings of the failed attempt are not
            // recorded.
            if (std::exchange(failNext_, false)) throw VideoEncoderError(VideoEncoderError::Code::codecNotFound);
            made_.push_back(settings);
        }
        return gate_->gated(VideoEncoder::make(settings));
    };
}

std::vector<VideoEncoder::Settings> EncoderRecorder::made() const {
    const std::lock_guard lock(mutex_);
    return made_;
}

void FakeCapture::setFrameHandler(FrameHandler handler) {
    const std::lock_guard lock(mutex_);
    onFrame_ = std::move(handler);
}

void FakeCapture::setStopHandler(StopHandler handler) {
    const std::lock_guard lock(mutex_);
    onStop_ = std::move(handler);
}

void FakeCapture::start(std::uint32_t displayID, StreamSize size, int frameRate, bool capturesAudio, bool fullColor) {
    // Runs before the lock is taken, so the hook can call other methods of this object. A start
    // that fails below is not recorded, and the failure stays set for the next one.
    if (whileStarting_) whileStarting_();
    const std::lock_guard lock(mutex_);
    if (startFailure_) std::rethrow_exception(startFailure_);
    calls_.push_back({"start", displayID, size, frameRate, fullColor, capturesAudio});
}

void FakeCapture::switchDisplay(std::uint32_t displayID, StreamSize size, int frameRate, bool fullColor) {
    if (whileSwitching_) whileSwitching_();
    const std::lock_guard lock(mutex_);
    if (switchFailure_) std::rethrow_exception(switchFailure_);
    calls_.push_back({"switchDisplay", displayID, size, frameRate, fullColor});
}

void FakeCapture::setCapturesAudio(bool capturesAudio) {
    const std::lock_guard lock(mutex_);
    calls_.push_back({"setCapturesAudio", 0, {}, 0, false, capturesAudio});
}

void FakeCapture::setExcludedWindows(const std::set<std::uint32_t>& windowIDs) {
    const std::lock_guard lock(mutex_);
    if (exclusionFailure_) std::rethrow_exception(exclusionFailure_);
    calls_.push_back({"setExcludedWindows", 0, {}, 0, false, false, windowIDs});
}

void FakeCapture::stop() {
    const std::lock_guard lock(mutex_);
    calls_.push_back({"stop", 0, {}, 0, false});
}

void FakeCapture::readyForNextFrame() {
    const std::lock_guard lock(mutex_);
    ++readiness_;
}

std::size_t FakeCapture::readiness() const {
    const std::lock_guard lock(mutex_);
    return readiness_;
}

void FakeCapture::deliver(SerialQueue& queue, const PixelBuffer& frame, std::uint64_t captureTime) {
    FrameHandler onFrame;
    {
        const std::lock_guard lock(mutex_);
        // Copied under the lock but called without it, since the handler may call
        // readyForNextFrame, which takes the same mutex.
        onFrame = onFrame_;
    }
    if (!onFrame) throw std::logic_error("the pipeline has not started its capture");
    queue.sync([&] { onFrame(frame, captureTime); });
}

// Plays a capture that ends by itself. Unlike the stop() the pipeline calls, it adds nothing to
// calls().
void FakeCapture::stop(SerialQueue& queue, std::exception_ptr error, bool byUser) {
    StopHandler onStop;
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

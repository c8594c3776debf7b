/*
 * Starts the capture and moves a running stream to another display, profile or quality mode.
 * switchTo, setQuality and applyStep each work out a profile and a display, then leave the change
 * to apply. That marks the switch on the queue, opens an encoder and redirects the capture off the
 * queue, and commits the new state on the queue again. Values that a switch changes are read and
 * written in blocks on queue_ and copied out for slower work. Methods that wait for such a block
 * must be called from outside the queue, or requireOffQueue aborts.
 */
#include "amberglade/core/Log.h"
#include "amberglade/core/OnFailure.h"
#include "amberglade/core/WhileAlive.h"
#include "amberglade/session/StreamPipeline.h"
#include "pipeline/EncoderBitRate.h"
#include "pipeline/ErrorDescription.h"

#include <string>
#include <utility>

namespace amberglade::session {
namespace {

const char* colourNote(bool fullColor) { return fullColor ? ", full color" : ""; }

// The switch has no default, so a compiler can warn when a new mode lacks a name; the return after
// it covers a value outside the enumerators.
const char* caseName(QualityMode mode) {
    switch (mode) {
    case QualityMode::automatic: return "auto";
    case QualityMode::quality: return "quality";
    case QualityMode::balanced: return "balanced";
    case QualityMode::lowLatency: return "lowLatency";
    }
    return "unknown";
}

}  // namespace

void StreamPipeline::start() {
    requireOffQueue("start");
    std::uint32_t displayID = 0;
    StreamSize size;
    int frameRate = 0;
    bool fullColor = false;
    queue_->sync([&] {
        awaitingFirstFrameSince_ = now();
        displayID = display_.id;
        size = size_;
        frameRate = profile_.frameRate;
        fullColor = encoder_->isFullColor();
    });

    // The pipeline owns the capture, so handlers holding it strongly would form a cycle and
    // neither would ever be freed. Both are set before the capture starts, so the first frame
    // already has a receiver.
    const std::weak_ptr<StreamPipeline> weak = weak_from_this();
    capture_->setFrameHandler(whileAlive(weak, &StreamPipeline::handleCapturedFrame));
    capture_->setStopHandler(whileAlive(weak, &StreamPipeline::captureStopped));
    capture_->start(displayID, size, frameRate, capturesAudio_, fullColor);

    if (kind_ == StreamKind::primary) {
        Log::capture().info("Streaming display {} at {}×{}, {} fps{}", displayID, size.width, size.height, frameRate,
                            colourNote(fullColor));
    }
}

void StreamPipeline::apply(const Profile& profile, const DisplayInfo& display) {
    requireOffQueue("apply");
    const StreamSize size = streamSizeFitting(display, profile);

    std::shared_ptr<VideoEncoder> encoder;
    bool keepsEncoder = false;
    int bitRate = profile.bitRate;
    queue_->sync([&] {
        isSwitching_ = true;
        waitingFrame_.reset();
        awaitingFirstFrameSince_ = now();
        // Only size, frame rate and full color decide whether the encoder can stay. A profile that
        // differs just in bit rate keeps it, and the commit below sets the new rate on it.
        keepsEncoder =
            size == size_ && profile.frameRate == profile_.frameRate && profile.fullColor == profile_.fullColor;
        if (keepsEncoder) encoder = encoder_;
        // The same profile on another display keeps the rate the controller has reached.
        if (profile == profile_) bitRate = bitrateController_.bitRate;
    });
    {
        // A switch that fails leaves the pipeline as it was, taking frames again.
        OnFailure abandon([&] { queue_->sync([&] { isSwitching_ = false; }); });
        if (!keepsEncoder) {
            // Opening an encoder can take long, so it happens here rather than on the queue, where
            // frames meanwhile are ignored anyway.
            Profile settings = profile;
            // If the profile is unchanged at 20,000,000 but the controller is down to 12,000,000,
            // the new encoder opens at 12,000,000. That matches the controller, which the commit
            // leaves alone for an equal profile.
            settings.bitRate = bitRate;
            encoder = makeEncoder_(encoderSettings(size, settings));
            if (kind_ == StreamKind::primary) {
                Log::encoding().info("Encoding {}×{} at {} fps{}", size.width, size.height, profile.frameRate,
                                     colourNote(encoder->isFullColor()));
            }
        }
        capture_->switchDisplay(display.id, size, profile.frameRate, encoder->isFullColor());
    }

    // Released here rather than on the queue: ending an encoder waits for the frame in it.
    std::shared_ptr<VideoEncoder> replaced;
    queue_->sync([&] {
        // This comparison needs the old profile_, so it has to come before the assignment below. A
        // different profile starts the controller afresh at its own rate.
        if (!(profile == profile_)) {
            bitrateController_ = BitrateController(profile.bitRate);
            setBitRate(*encoder, profile.bitRate);
        }
        display_ = display;
        profile_ = profile;
        size_ = size;
        if (encoder != encoder_) {
            replaced = std::exchange(encoder_, encoder);
            ++encoderGeneration_;
        }
        // Asked for even when the encoder is kept, because the picture may now come from another
        // display.
        keyframeRequested_ = true;
        acceptsFramesAfter_ = now();
        isSwitching_ = false;
    });
}

void StreamPipeline::switchTo(const DisplayInfo& display) {
    requireOffQueue("switchTo");
    // Asks the display server, so not on the queue.
    const int limit = frameRateLimit_(viewerFrameRate_, display.id);
    Profile profile;
    queue_->sync([&] {
        // A new frame rate limit, say 120 after 60, changes both the ladder's rungs and the
        // profile for the chosen quality. With an unchanged limit the current profile goes to
        // apply as it is, which lets the rate reached so far carry over.
        if (limit != topFrameRate_ && kind_ == StreamKind::primary && quality_) {
            topFrameRate_ = limit;
            ladder_ = AutoLadder(AutoLadder::rungs(limit));
            profile = Profile::forQuality(*quality_, limit, decodesFullColor_);
        } else {
            profile = profile_;
        }
    });
    apply(profile, display);
    Log::capture().info("Switched to display {}", display.id);
}

void StreamPipeline::setQuality(QualityMode mode) {
    requireOffQueue("setQuality");
    DisplayInfo display;
    int topFrameRate = 0;
    queue_->sync([&] {
        quality_ = mode;
        ladder_ = AutoLadder(AutoLadder::rungs(topFrameRate_));
        display = display_;
        topFrameRate = topFrameRate_;
    });
    apply(Profile::forQuality(mode, topFrameRate, decodesFullColor_), display);
    Log::capture().info("Quality mode {}", caseName(mode));
}

void StreamPipeline::applyStep(int step) {
    requireOffQueue("applyStep");
    bool isAutomatic = false;
    DisplayInfo display;
    int topFrameRate = 0;
    queue_->sync([&] {
        // The mode may have changed between the proposal of a step and this call. The step is then
        // dropped, so it can't override a quality chosen by hand.
        isAutomatic = quality_ == QualityMode::automatic;
        display = display_;
        topFrameRate = topFrameRate_;
    });
    if (!isAutomatic) return;
    // The ladder itself moved when it proposed the step.
    apply(AutoLadder::rung(topFrameRate, step), display);
}

void StreamPipeline::setCapturesAudio(bool capturesAudio) { capture_->setCapturesAudio(capturesAudio); }

void StreamPipeline::setExcludedWindows(const std::set<std::uint32_t>& windowIDs) {
    capture_->setExcludedWindows(windowIDs);
}

void StreamPipeline::stopCapture() { capture_->stop(); }

void StreamPipeline::captureStopped(std::exception_ptr error, bool atTheMac) {
    Log::capture().error("Capture stopped{}: {}", atTheMac ? " at this computer" : "", describeError(error));
    if (onStop_) onStop_(shared_from_this(), atTheMac);
}

}  // namespace amberglade::session

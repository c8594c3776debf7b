#include "amberglade/core/Log.h"
#include "amberglade/session/StreamPipeline.h"
#include "pipeline/EncoderBitRate.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace amberglade::session {

namespace {

StreamConfiguration::Codec codecOf(VideoCodec codec) {
    return codec == VideoCodec::hevc ? StreamConfiguration::Codec::hevc : StreamConfiguration::Codec::h264;
}

}  // namespace

void StreamPipeline::handleCapturedFrame(const PixelBuffer& frame, std::uint64_t captureTime) {
    captureAsked_ = false;
    admit(frame, captureTime);
    askForNextFrame();
}

void StreamPipeline::askForNextFrame() {
    // The next grab overlaps the encode in progress, but a grabbed frame that waits for the encoder
    // is the only one: a second would only replace it, and its grab would be thrown away.
    if (captureAsked_ || waitingFrame_) return;
    captureAsked_ = true;
    capture_->readyForNextFrame();
}

void StreamPipeline::admit(const PixelBuffer& frame, std::uint64_t captureTime) {
    // Frames of a reconfiguration in progress, from before its commit or at the old size belong
    // to what the Viewer no longer expects.
    if (isSwitching_) return;
    if (captureTime < acceptsFramesAfter_) return;
    if (frame.scaledSize() != size_) return;

    if (isEncoding_) {
        if (waitingFrame_) {
            ++counters_.dropsWhileEncoding;
            ++meter_.droppedFrames;
        }
        waitingFrame_ = WaitingFrame{frame, captureTime};
        return;
    }

    const std::int64_t pending = outlet_->pendingVideoCount(kind_);
    counters_.mostPending =
        static_cast<int>(std::clamp<std::int64_t>(pending, counters_.mostPending, std::numeric_limits<int>::max()));
    if (pending > 1) {
        dropForNetwork();
        return;
    }
    if (kind_ == StreamKind::primary) {
        const std::uint64_t unacknowledged = sequence_ > acknowledged_ ? sequence_ - acknowledged_ : 0;
        if (unacknowledged >= unacknowledgedLimit(profile_.frameRate)) {
            dropForNetwork();
            return;
        }
    }
    encode(frame, captureTime);
}

void StreamPipeline::dropForNetwork() {
    ++counters_.dropsForNetwork;
    ++meter_.droppedFrames;
}

void StreamPipeline::encode(const PixelBuffer& frame, std::uint64_t captureTime) {
    isEncoding_ = true;
    encodeStartedAt_ = now();
    const bool keyframe = std::exchange(keyframeRequested_, false);
    const std::shared_ptr<VideoEncoder> encoder = encoder_;

    // Runs on the encoder's own thread. It never takes a strong reference there, so the pipeline
    // (and with it the encoder) is never released on the encoder's thread.
    VideoEncoder::Completion completion = [weak = weak_from_this(), queue = queue_, displayID = display_.id,
                                           generation = encoderGeneration_,
                                           keyframe](std::optional<EncodedFrame> encoded) {
        if (weak.expired()) return;
        queue->async([weak, encoded = std::move(encoded), displayID, generation, keyframe]() mutable {
            if (const auto self = weak.lock())
                self->finishEncoding(std::move(encoded), displayID, generation, keyframe);
        });
    };
    try {
        encoder->encode(frame, captureTime, keyframe, completion);
    } catch (const VideoEncoderError& error) {
        Log::encoding().error("Encoding a frame failed: {}", error.what());
        completion(std::nullopt);
    }
}

void StreamPipeline::finishEncoding(std::optional<EncodedFrame> frame, std::uint32_t displayID,
                                    std::uint64_t encoderGeneration, bool wantedKeyframe) {
    isEncoding_ = false;
    const std::uint64_t finishedAt = now();
    counters_.encodeTimes.push_back(finishedAt > encodeStartedAt_ ? finishedAt - encodeStartedAt_ : 0);

    // A frame for a display the pipeline has since left, or from an encoder it has since replaced,
    // would not match the stream the Viewer is told about; the reconfiguration already asked for a
    // keyframe of the new stream.
    if (frame && displayID == display_.id && encoderGeneration == encoderGeneration_) {
        send(std::move(*frame));
    } else if (wantedKeyframe) {
        // Without this the stream would wait for the next periodic keyframe before the Viewer could
        // decode anything.
        keyframeRequested_ = true;
    }

    if (waitingFrame_) {
        WaitingFrame waiting = std::move(*waitingFrame_);
        waitingFrame_.reset();
        admit(waiting.frame, waiting.captureTime);
    }
    askForNextFrame();
}

void StreamPipeline::send(EncodedFrame frame) {
    const bool isPrimary = kind_ == StreamKind::primary;
    if (frame.isKeyframe) {
        outlet_->send(StreamConfiguration{display_.id, kind_, codecOf(frame.codec),
                                          static_cast<std::uint32_t>(size_.width),
                                          static_cast<std::uint32_t>(size_.height), frame.parameterSets});
    }
    if (isPrimary && awaitingFirstFrameSince_) {
        const std::uint64_t waited = now() - *awaitingFirstFrameSince_;
        awaitingFirstFrameSince_.reset();
        Log::performance().info("First frame of display {} after {:.0f} ms", display_.id,
                                static_cast<double>(waited) / 1e6);
    }

    ++sequence_;
    const std::uint64_t sentAt = now();
    if (isPrimary) sentAt_[sequence_] = sentAt;
    const auto bytes = static_cast<std::int64_t>(frame.accessUnit.size());
    outlet_->send(
        VideoFrame{display_.id, kind_, sequence_, frame.captureTime, frame.isKeyframe, std::move(frame.accessUnit)});

    if (!isPrimary) return;
    if (const std::optional<StreamMeter::Window> window = meter_.record(bytes, sentAt)) runPerSecondStep(*window);
}

void StreamPipeline::runPerSecondStep(const StreamMeter::Window& window) {
    AutoLadder* ladder = quality_ == QualityMode::automatic ? &ladder_ : nullptr;
    const PerSecondOutcome outcome =
        session::runPerSecondStep(window, counters_, bitrateController_, ladder, topFrameRate_, display_.id, size_);
    if (outcome.bitRate) setBitRate(*encoder_, *outcome.bitRate);
    if (outcome.step && onStep_) onStep_(*outcome.step);
    outlet_->send(outcome.report);
    if (onStatus_) onStatus_(outcome.status);
}

void StreamPipeline::acknowledge(std::uint64_t sequence) {
    // Taken before the hop, so time spent waiting for the queue does not count as network delay.
    const std::uint64_t arrivedAt = now();
    queue_->async([weak = weak_from_this(), sequence, arrivedAt] {
        const auto self = weak.lock();
        if (!self) return;
        self->acknowledged_ = sequence;
        auto& sentAt = self->sentAt_;
        if (const auto found = sentAt.find(sequence); found != sentAt.end()) {
            // An acknowledgement that arrived before its frame left is no delay worth measuring.
            if (arrivedAt >= found->second) self->counters_.acknowledgementTimes.push_back(arrivedAt - found->second);
        }
        sentAt.erase(sentAt.begin(), sentAt.upper_bound(sequence));
    });
}

void StreamPipeline::requestKeyframe() {
    queue_->async([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->keyframeRequested_ = true;
    });
}

}  // namespace amberglade::session

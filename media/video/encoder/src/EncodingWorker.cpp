/*
 * Runs a queue of frames through colour conversion, encoding and packaging on one thread. Other
 * threads only enqueue jobs, leave a bit rate or set the stop flag, all under mutex_; run takes
 * the jobs in order and does the slow work outside the lock. Each queued job's completion is
 * called once, with a frame or with none, and run must be executing for that to happen.
 */
#include "EncodingWorker.h"

#include "amberglade/core/Log.h"

#include <cmath>
#include <limits>
#include <utility>

namespace amberglade {

namespace {

std::int64_t intervalNanoseconds(double seconds) {
    // The negated test sends NaN to 0 as well, which turns timed keyframes off.
    if (!(seconds > 0)) {
        return 0;
    }
    constexpr std::int64_t longest = std::numeric_limits<std::int64_t>::max();
    const double ns = seconds * 1e9;
    // As a double the limit rounds up to 2^63, which does not fit, so equality must be capped too.
    // 2.5 seconds gives 2,500,000,000.
    return ns >= static_cast<double>(longest) ? longest : static_cast<std::int64_t>(ns);
}

}  // namespace

// encoder_ must be set first, since converter_ takes its size and chroma from the encoder's input
// picture.
EncodingWorker::EncodingWorker(std::unique_ptr<FrameEncoder> encoder, VideoCodec codec, double keyframeIntervalSeconds)
    : encoder_(std::move(encoder)),
      converter_(encoder_->input().width(), encoder_->input().height(), encoder_->input().chroma()),
      packager_(codec),
      keyframeInterval_(intervalNanoseconds(keyframeIntervalSeconds)) {}

// Both wake the thread under the lock: once it may run, a completion or the stop can let go of the
// last owner and the thread destroys the worker, the condition variable with it.
bool EncodingWorker::enqueue(Job job) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
        // A refused job is dropped without calling its completion; the false result is the only
        // sign.
        return false;
    }
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
}

void EncodingWorker::requestAverageBitRate(std::int64_t bitsPerSecond) {
    std::lock_guard lock(mutex_);
    // Only the latest request is kept, and it waits for the next frame because nothing is woken
    // here.
    requestedBitRate_ = bitsPerSecond;
}

void EncodingWorker::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_.notify_one();
}

void EncodingWorker::run() {
    for (;;) {
        Job job;
        std::optional<std::int64_t> bitRate;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
            // Stop wins over queued jobs, which are handed back below without being encoded.
            if (stopped_) {
                break;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Taking the request empties it, so each rate is applied once, just before the frame
            // taken with it.
            bitRate = std::exchange(requestedBitRate_, std::nullopt);
        }
        if (bitRate) {
            try {
                encoder_->setAverageBitRate(*bitRate);
            } catch (const VideoEncoderError& error) {
                // A refused rate is only logged; the frame is still encoded.
                Log::encoding().error("Encoder bit rate {} refused: {}", *bitRate, error.what());
            }
        }
        encode(job);
    }
    // Swapped out under the lock but completed outside it, so a completion may call enqueue or
    // stop without deadlock.
    std::deque<Job> abandoned;
    {
        std::lock_guard lock(mutex_);
        abandoned.swap(jobs_);
    }
    for (Job& job : abandoned) {
        job.completion(std::nullopt);
    }
}

bool EncodingWorker::keyframeDue(std::int64_t captureTime) const {
    // Until a keyframe has been packaged, every frame is asked to be one, since a decoder cannot
    // start without it.
    if (!lastKeyframe_) {
        return true;
    }
    // With an interval of 2 s and a keyframe at 10 s, a frame at 11.9 s is not due and one at 12 s
    // is.
    return keyframeInterval_ > 0 && captureTime - *lastKeyframe_ >= keyframeInterval_;
}

void EncodingWorker::encode(Job& job) {
    const auto captureTime = static_cast<std::int64_t>(job.captureTime);
    const bool converted = converter_.convert(*job.frame, encoder_->input());
    job.frame.reset();  // the capture may reuse the pixels now
    std::optional<EncodedFrame> frame;
    if (converted) {
        try {
            encoder_->encode(job.forceKeyframe || keyframeDue(captureTime), nals_);
            if (!nals_.empty()) {
                frame = packager_.package(nals_, job.captureTime);
            }
        } catch (const VideoEncoderError&) {
            frame.reset();  // nothing of this frame can be sent; the completion hears so
        }
    }
    // Only a packaged keyframe restarts the interval, whether forced or timed; a timed one that
    // failed is still due at the next frame.
    if (frame && frame->isKeyframe) {
        lastKeyframe_ = captureTime;
    }
    job.completion(std::move(frame));
}

}  // namespace amberglade

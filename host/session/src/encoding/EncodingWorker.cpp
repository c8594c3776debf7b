/*
 * Runs queued encode jobs one at a time on the thread that calls run(): each frame is converted
 * into the encoder's input picture, encoded, packaged and handed to its job's handler. Calls from
 * other threads touch only the queue, the stop flag and the pending bit rate, all under one mutex,
 * so the converter, the NAL list and the last keyframe time need no lock. After stop(), jobs still
 * queued are answered with invalidSession instead of being encoded.
 */
#include "EncodingWorker.h"

#include "amberglade/core/Log.h"
#include "amberglade/video/H264.h"

#include <cmath>
#include <limits>
#include <utility>

namespace amberglade {

namespace {

std::int64_t nanoseconds(MediaTime time) {
    // At a timescale of 1'000'000'000 the product passes 64 bits after about 9.2 seconds, hence
    // the 128-bit step. 45'000 at timescale 90'000 gives 500'000'000.
    const __int128 scaled = static_cast<__int128>(time.value) * 1'000'000'000 / time.timescale;
    return static_cast<std::int64_t>(scaled);
}

std::int64_t intervalNanoseconds(double seconds) {
    // Written as a negation so that NaN also ends up as 0, which keyframeDue() takes as no
    // interval.
    if (!(seconds > 0)) {
        return 0;
    }
    constexpr std::int64_t longest = std::numeric_limits<std::int64_t>::max();
    const double ns = seconds * 1e9;
    // Casting a double beyond the 64-bit range is undefined, so huge intervals become the longest
    // one.
    return ns >= static_cast<double>(longest) ? longest : static_cast<std::int64_t>(ns);
}

}  // namespace

EncodingWorker::EncodingWorker(std::unique_ptr<FrameEncoder> encoder, FourCharCode codec,
                               double keyframeIntervalSeconds)
    : encoder_(std::move(encoder)),
      converter_(encoder_->input().width(), encoder_->input().height(), encoder_->input().chroma()),
      packager_(codec),
      keyframeInterval_(intervalNanoseconds(keyframeIntervalSeconds)) {}

bool EncodingWorker::enqueue(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return false;
        }
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void EncodingWorker::requestAverageBitRate(std::int64_t bitsPerSecond) {
    std::lock_guard lock(mutex_);
    // A newer request replaces one not yet applied, and the worker isn't woken: the rate matters
    // only with the next frame.
    requestedBitRate_ = bitsPerSecond;
}

void EncodingWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_one();
}

void EncodingWorker::run() {
    for (;;) {
        Job job;
        std::optional<std::int64_t> bitRate;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
            if (stopped_) {
                break;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
            bitRate = std::exchange(requestedBitRate_, std::nullopt);
        }
        if (bitRate) {
            if (const std::int32_t status = encoder_->setAverageBitRate(*bitRate); status != 0) {
                Log::encoding().error("Encoder property {} failed: {}", nameOf(CompressionProperty::averageBitRate),
                                      status);
            }
        }
        encode(job);
    }
    // The jobs are swapped out under the lock so that their handlers run without it and may call
    // back into the worker.
    std::deque<Job> abandoned;
    {
        std::lock_guard lock(mutex_);
        abandoned.swap(jobs_);
    }
    for (Job& job : abandoned) {
        job.handler(CompressionStatus::invalidSession, 0, nullptr);
    }
}

bool EncodingWorker::keyframeDue(std::int64_t presentation) const {
    if (!lastKeyframe_) {
        return true;
    }
    // With a 2 s interval and a keyframe at 10 s, the first frame at 12 s or later is due.
    return keyframeInterval_ > 0 && presentation - *lastKeyframe_ >= keyframeInterval_;
}

void EncodingWorker::encode(Job& job) {
    const std::int64_t presentation = nanoseconds(job.presentationTime);
    const bool converted = converter_.convert(*job.frame, encoder_->input());
    job.frame.reset();  // the capture may reuse the pixels now
    if (!converted) {
        job.handler(CompressionStatus::parameterError, 0, nullptr);
        return;
    }
    if (const std::int32_t status = encoder_->encode(job.forceKeyFrame || keyframeDue(presentation), nals_);
        status != 0) {
        job.handler(status, 0, nullptr);
        return;
    }
    if (nals_.empty()) {
        job.handler(CompressionStatus::ok, EncodeInfo::frameDropped, nullptr);
        return;
    }
    SampleBuffer sample;
    if (const std::int32_t status = packager_.package(nals_, job.presentationTime, sample); status != 0) {
        job.handler(status, 0, nullptr);
        return;
    }
    // Forced keyframes restart the interval too, while one that failed to package doesn't count.
    if (H264::isKeyframe(sample)) {
        lastKeyframe_ = presentation;
    }
    job.handler(CompressionStatus::ok, 0, &sample);
}

}  // namespace amberglade

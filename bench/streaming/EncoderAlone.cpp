/*
 * Drives one encoder a frame at a time and adds up the CPU time, wall time, frames and output
 * bytes it took. Warm-up and measurement share one loop, but only measurement adds to the totals
 * the object keeps. The encoder reports through a callback, which passes the output size to the
 * waiting caller under a mutex, so frames never overlap.
 */
#include "EncoderAlone.h"

#include "ProcessCpu.h"

#include "amberglade/core/Clock.h"

namespace amberglade::bench {

EncoderAlone::EncoderAlone(const VideoEncoder::Settings& settings) : encoder_(VideoEncoder::make(settings)) {}

bool EncoderAlone::warmUp(const std::function<PixelBuffer()>& next, std::size_t frames) {
    Totals uncounted;
    return run(next, 0, frames, uncounted);
}

bool EncoderAlone::encodeFor(const std::function<PixelBuffer()>& next, double seconds, std::size_t atLeast) {
    return run(next, seconds, atLeast, totals_);
}

bool EncoderAlone::run(const std::function<PixelBuffer()>& next, double seconds, std::size_t atLeast, Totals& totals) {
    const CpuMeter meter;
    std::size_t frames = 0;
    std::size_t bytes = 0;
    // Goes on until both the frame count and the duration are reached.
    while (frames < atLeast || meter.wallSeconds() < seconds) {
        // Only the first frame over the object's life is requested as a keyframe, so a warm-up run
        // first absorbs it.
        const std::optional<std::size_t> encoded = encode(next(), !started_);
        if (!encoded) return false;
        started_ = true;
        ++frames;
        bytes += *encoded;
    }
    // Reached only when every frame was accepted; a refused one leaves the totals untouched.
    totals.cpuSeconds += meter.cpuSeconds();
    totals.wallSeconds += meter.wallSeconds();
    totals.frames += frames;
    totals.bytes += bytes;
    return true;
}

std::optional<std::size_t> EncoderAlone::encode(const PixelBuffer& frame, bool keyframe) {
    {
        const std::lock_guard lock(mutex_);
        output_.reset();
    }
    try {
        encoder_->encode(frame, uptimeNanoseconds(), keyframe, [this](std::optional<EncodedFrame> encoded) {
            const std::lock_guard lock(mutex_);
            // No output counts as 0 bytes, because an empty `output_` would keep the caller
            // waiting.
            output_ = encoded ? encoded->accessUnit.size() : 0;
            finished_.notify_one();
        });
    } catch (const VideoEncoderError&) {
        return std::nullopt;
    }
    std::unique_lock lock(mutex_);
    // The predicate also covers a callback that ran before this wait began.
    finished_.wait(lock, [&] { return output_.has_value(); });
    return output_;
}

}  // namespace amberglade::bench

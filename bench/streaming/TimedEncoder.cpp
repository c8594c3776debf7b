/*
 * Stamps each frame's hand-over to the wrapped encoder and its completion, in a map keyed by
 * capture time that the calling thread, the completion and timesOf share under one mutex.
 */
#include "TimedEncoder.h"

#include "amberglade/core/Clock.h"

namespace amberglade::bench {

void TimedEncoder::encode(PixelBuffer frame, std::uint64_t captureTime, bool forceKeyframe, Completion completion) {
    {
        const std::lock_guard lock(mutex_);
        times_[captureTime] = Times{uptimeNanoseconds(), std::nullopt};
    }
    // Called with the mutex released: the completion locks it again and would deadlock if the
    // encoder ran it before returning.
    encoder_->encode(std::move(frame), captureTime, forceKeyframe,
                     [this, captureTime, completion = std::move(completion)](std::optional<EncodedFrame> encoded) {
                         {
                             const std::lock_guard lock(mutex_);
                             // Stamped for an empty result too, and before the caller's completion
                             // runs.
                             times_[captureTime].doneAt = uptimeNanoseconds();
                         }
                         completion(std::move(encoded));
                     });
}

std::optional<TimedEncoder::Times> TimedEncoder::timesOf(std::uint64_t captureTime) const {
    const std::lock_guard lock(mutex_);
    const auto found = times_.find(captureTime);
    if (found == times_.end()) return std::nullopt;
    return found->second;
}

}  // namespace amberglade::bench

#pragma once

#include "amberglade/core/Clock.h"
#include "amberglade/video/encoder/VideoEncoder.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace amberglade::bench {

// An encoder fed one frame at a time, each waited for: the bare encoder that the pipeline and
// streaming benchmarks set their figures against. Used from one thread.
class SerialEncoder {
public:
    explicit SerialEncoder(std::shared_ptr<VideoEncoder> encoder) : encoder_(std::move(encoder)) {}

    // Wall seconds from submitting the frame to its output; none when the encoder refused it.
    std::optional<double> encode(const PixelBuffer& frame, bool keyframe) {
        {
            const std::lock_guard lock(mutex_);
            doneAt_.reset();
        }
        const std::uint64_t submittedAt = uptimeNanoseconds();
        try {
            encoder_->encode(frame, submittedAt, keyframe, [this](std::optional<EncodedFrame>) {
                const std::lock_guard lock(mutex_);
                doneAt_ = uptimeNanoseconds();
                finished_.notify_one();
            });
        } catch (const VideoEncoderError&) {
            return std::nullopt;
        }
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return doneAt_.has_value(); });
        return double(*doneAt_ - submittedAt) / 1e9;
    }

private:
    const std::shared_ptr<VideoEncoder> encoder_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::optional<std::uint64_t> doneAt_;
};

}  // namespace amberglade::bench

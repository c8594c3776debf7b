#pragma once

#include "amberglade/video/encoder/VideoEncoder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace amberglade::bench {

// The real encoder, noting for every frame when the pipeline handed it over and when its output
// came back, so a frame's time from capture to the Viewer can be split into waiting for the
// encoder, encoding (conversion included) and sending. Frames are told apart by their capture time.
// Every operation may be called from any thread.
class TimedEncoder final : public VideoEncoder {
public:
    struct Times {
        std::uint64_t submittedAt = 0;  // uptime, ns
        std::optional<std::uint64_t> doneAt;
    };

    explicit TimedEncoder(std::shared_ptr<VideoEncoder> encoder) : encoder_(std::move(encoder)) {}
    // The encoder goes first: frames it still holds complete while the notes are there.
    ~TimedEncoder() override { encoder_.reset(); }

    bool isFullColor() const override { return encoder_->isFullColor(); }
    void setBitRate(std::int64_t bitsPerSecond) override { encoder_->setBitRate(bitsPerSecond); }
    void encode(PixelBuffer frame, std::uint64_t captureTime, bool forceKeyframe, Completion completion) override;

    // The times of the frame captured at `captureTime`, if it was encoded.
    std::optional<Times> timesOf(std::uint64_t captureTime) const;

private:
    std::shared_ptr<VideoEncoder> encoder_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Times> times_;
};

}  // namespace amberglade::bench

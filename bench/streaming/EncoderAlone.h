#pragma once

#include "amberglade/video/PixelBuffer.h"
#include "amberglade/video/encoder/VideoEncoder.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace amberglade::bench {

// The streaming benchmark's anchor: the host's encoder alone, with the stream's settings, fed one
// frame at a time as fast as it takes them, each output waited for. Runs in turns between the
// stream's own measurements, keeping its encoder (and so its reference frames) from one turn to
// the next, as the stream keeps its own. Used from one thread.
class EncoderAlone {
public:
    // What all turns added up to: the process's CPU and the wall time while encoding, the frames
    // encoded and their access units' bytes.
    struct Totals {
        double cpuSeconds = 0;
        double wallSeconds = 0;
        std::size_t frames = 0;
        std::size_t bytes = 0;
    };

    // Throws VideoEncoderError when no encoder opens.
    explicit EncoderAlone(const VideoEncoder::Settings& settings);

    // Encodes `frames` of `next()`, the first a keyframe, without counting them: the stream's own
    // first keyframe also comes before it is measured. False when the encoder refused a frame.
    bool warmUp(const std::function<PixelBuffer()>& next, std::size_t frames);
    // One turn: encodes `next()` for at least `seconds` and `atLeast` frames. False when the
    // encoder refused a frame.
    bool encodeFor(const std::function<PixelBuffer()>& next, double seconds, std::size_t atLeast);

    const Totals& totals() const { return totals_; }

private:
    bool run(const std::function<PixelBuffer()>& next, double seconds, std::size_t atLeast, Totals& totals);
    // The bytes of the frame's output (0 when the codec gave nothing); none when it was refused.
    std::optional<std::size_t> encode(const PixelBuffer& frame, bool keyframe);

    const std::shared_ptr<VideoEncoder> encoder_;
    bool started_ = false;
    Totals totals_;

    std::mutex mutex_;
    std::condition_variable finished_;
    std::optional<std::size_t> output_;
};

}  // namespace amberglade::bench

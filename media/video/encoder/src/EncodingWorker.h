#pragma once

#include "AccessUnitPackager.h"
#include "FrameEncoder.h"
#include "PixelConverter.h"

#include "amberglade/video/encoder/VideoEncoder.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace amberglade {

// The thread side of a video encoder: takes queued frames one by one, scales and converts each in
// one pass (on the converter's slice threads), lets go of its pixels, encodes and packages it, and
// calls its completion. Keyframes come when asked and, with an interval set,
// once that much capture time has passed since the last one, however many frames came between.
class EncodingWorker {
public:
    struct Job {
        std::optional<PixelBuffer> frame;
        std::uint64_t captureTime = 0;
        bool forceKeyframe = false;
        VideoEncoder::Completion completion;
    };

    EncodingWorker(std::unique_ptr<FrameEncoder> encoder, VideoCodec codec, double keyframeIntervalSeconds);

    // False once the worker has been told to stop; the job is then not taken.
    bool enqueue(Job job);
    // Applied before the next frame that the thread takes.
    void requestAverageBitRate(std::int64_t bitsPerSecond);
    void stop();
    // The thread's body: returns after `stop`, once every queued job's completion has been called.
    void run();

private:
    void encode(Job& job);
    bool keyframeDue(std::int64_t captureTime) const;

    std::unique_ptr<FrameEncoder> encoder_;
    PixelConverter converter_;
    AccessUnitPackager packager_;
    std::int64_t keyframeInterval_;  // nanoseconds; 0 for none
    std::optional<std::int64_t> lastKeyframe_;
    std::vector<NalUnit> nals_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::optional<std::int64_t> requestedBitRate_;
    bool stopped_ = false;
};

}  // namespace amberglade

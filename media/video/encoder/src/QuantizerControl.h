#pragma once

#include <cstddef>
#include <cstdint>

namespace amberglade {

// Chooses each picture's quantiser so that frames follow a bit rate that may change at any moment,
// with no lookahead: libx265 does not pick up a new rate while it runs, so its HEVC pictures are
// coded at the quantiser chosen here.
//
// Bits follow bits = complexity × 2^(−quantiser / 6); the complexities of keyframes and of later
// frames are learnt from the frames just coded. Bits beyond the rate fill a leaky bucket that
// drains at the rate; later frames are made smaller until it is empty again.
class QuantizerControl {
public:
    QuantizerControl(int width, int height, int frameRate, std::int64_t bitRate);

    void setBitRate(std::int64_t bitsPerSecond);
    int quantizerFor(bool keyframe) const;
    void record(std::size_t bytes, int quantizer, bool keyframe);

private:
    double frameBits() const { return bitRate_ / frameRate_; }
    double bucketSize() const;

    double frameRate_;
    double bitRate_;
    double keyframeComplexity_;
    double frameComplexity_;
    double overflow_ = 0;  // bits beyond the rate not yet drained
    int lastQuantizer_;
};

}  // namespace amberglade

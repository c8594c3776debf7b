#include "QuantizerControl.h"

#include "FrameEncoder.h"

#include <algorithm>
#include <cmath>

namespace amberglade {

namespace {

constexpr int lowestQuantizer = 10;
constexpr int highestQuantizer = 51;
// The share of the overflow paid back with each frame.
constexpr double drainPerFrame = 0.25;
// Finer quantisers come a few steps at a time, so that one small frame does not make the next one swing.
constexpr int largestFall = 4;

int quantizerFor(double complexity, double bits) {
    const double quantizer = 6.0 * std::log2(complexity / std::max(bits, 1.0));
    return std::clamp(static_cast<int>(std::lround(quantizer)), lowestQuantizer, highestQuantizer);
}

}  // namespace

QuantizerControl::QuantizerControl(int width, int height, int frameRate, std::int64_t bitRate)
    : frameRate_(std::max(frameRate, 1)), bitRate_(static_cast<double>(std::max<std::int64_t>(bitRate, 1))) {
    // A first guess for screen content, corrected by the first keyframe: about half a bit per
    // pixel for a keyframe at quantiser 30. Later frames start out as costly as the keyframe and
    // grow finer from there.
    keyframeComplexity_ = double(width) * double(height) * 0.5 * std::exp2(30 / 6.0);
    frameComplexity_ = keyframeComplexity_;
    lastQuantizer_ = amberglade::quantizerFor(frameComplexity_, frameBits());
}

void QuantizerControl::setBitRate(std::int64_t bitsPerSecond) {
    bitRate_ = static_cast<double>(std::max<std::int64_t>(bitsPerSecond, 1));
    overflow_ = std::min(overflow_, bucketSize());
}

double QuantizerControl::bucketSize() const { return bitRate_ * rateBufferSeconds; }

int QuantizerControl::quantizerFor(bool keyframe) const {
    // A keyframe may take half the room left in the bucket.
    const double room = std::max(bucketSize() - overflow_, frameBits());
    const int keyframeQuantizer = amberglade::quantizerFor(keyframeComplexity_, room / 2);
    if (keyframe) {
        return keyframeQuantizer;
    }
    const double wanted = std::max(frameBits() - overflow_ * drainPerFrame, frameBits() / 4);
    const int chosen = std::max(amberglade::quantizerFor(frameComplexity_, wanted), lastQuantizer_ - largestFall);
    // Never finer than a keyframe would be coded now: a still screen that suddenly changes
    // everywhere then costs no more than a keyframe.
    return std::max(chosen, keyframeQuantizer);
}

void QuantizerControl::record(std::size_t bytes, int quantizer, bool keyframe) {
    const double bits = double(bytes) * 8;
    const double complexity = std::max(bits, 1.0) * std::exp2(quantizer / 6.0);
    if (keyframe) {
        keyframeComplexity_ = complexity;
        frameComplexity_ = std::min(frameComplexity_, complexity);
    } else {
        lastQuantizer_ = quantizer;
        // A geometric mean of the estimate and the measure, so that one odd frame counts for half.
        frameComplexity_ = std::sqrt(frameComplexity_ * complexity);
    }
    overflow_ = std::clamp(overflow_ + bits - frameBits(), 0.0, bucketSize());
}

}  // namespace amberglade

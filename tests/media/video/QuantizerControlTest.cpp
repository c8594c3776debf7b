#include "QuantizerControl.h"

#include <gtest/gtest.h>

#include <cmath>

namespace amberglade {
namespace {

// A picture source whose frames cost `complexity` × 2^(−quantiser / 6) bits, keyframes eight times more.
struct ModelEncoder {
    double complexity;
    std::size_t bytes(int quantizer, bool keyframe) const {
        return std::size_t(complexity * (keyframe ? 8 : 1) * std::exp2(-quantizer / 6.0) / 8);
    }
};

// Runs `frames` frames and returns the mean bits of the last `measured` of them.
double run(QuantizerControl& control, const ModelEncoder& encoder, int frames, int measured, bool firstIsKeyframe) {
    double bits = 0;
    for (int i = 0; i < frames; ++i) {
        const bool keyframe = firstIsKeyframe && i == 0;
        const int quantizer = control.quantizerFor(keyframe);
        const std::size_t bytes = encoder.bytes(quantizer, keyframe);
        control.record(bytes, quantizer, keyframe);
        if (i >= frames - measured) {
            bits += double(bytes) * 8;
        }
    }
    return bits / measured;
}

TEST(QuantizerControl, SettlesOnTheBitRate) {
    QuantizerControl control(1920, 1080, 30, 6'000'000);
    const double perFrame = run(control, ModelEncoder{6.4e6}, 60, 30, true);
    EXPECT_NEAR(perFrame, 200'000, 200'000 * 0.25);
}

TEST(QuantizerControl, FollowsANewRateWithinAFewFrames) {
    QuantizerControl control(1920, 1080, 30, 6'000'000);
    const ModelEncoder encoder{6.4e6};
    run(control, encoder, 60, 1, true);
    control.setBitRate(1'500'000);
    const double afterCut = run(control, encoder, 15, 10, false);
    EXPECT_NEAR(afterCut, 50'000, 50'000 * 0.3);
    control.setBitRate(6'000'000);
    const double afterRise = run(control, encoder, 30, 10, false);
    EXPECT_NEAR(afterRise, 200'000, 200'000 * 0.3);
}

TEST(QuantizerControl, PaysBackAnOvershoot) {
    QuantizerControl control(1920, 1080, 30, 6'000'000);
    const ModelEncoder encoder{6.4e6};
    run(control, encoder, 60, 1, true);
    // A burst of two seconds' worth of bits: the next frames are made smaller than the rate.
    const int quantizer = control.quantizerFor(false);
    control.record(1'500'000, quantizer, false);
    const double next = run(control, encoder, 5, 5, false);
    EXPECT_LT(next, 200'000 * 0.5);
}

TEST(QuantizerControl, ALaterFrameNeverCostsMoreThanAKeyframe) {
    QuantizerControl control(1920, 1080, 30, 6'000'000);
    // Still content teaches the control that frames are cheap...
    run(control, ModelEncoder{6.4e6}, 1, 1, true);
    run(control, ModelEncoder{6.4e4}, 100, 1, false);
    // ...until everything changes at once: the frame still costs no more than a keyframe may, half
    // of the half second of bits that the bucket holds.
    const int quantizer = control.quantizerFor(false);
    EXPECT_LE(ModelEncoder{6.4e6 * 8}.bytes(quantizer, false) * 8.0, 6'000'000 * 0.25 * 1.2);
}

}  // namespace
}  // namespace amberglade

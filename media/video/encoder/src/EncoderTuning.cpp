/*
 * Picks libx264's effort from picture size, frame rate and bit rate.
 */
#include "EncoderTuning.h"

#include <cstdint>

namespace amberglade {

namespace {

constexpr std::int64_t smallPicture = 1280 * 720;
constexpr int highFrameRate = 60;
constexpr double richBitsPerPixel = 0.12;

}  // namespace

X264Tuning x264TuningFor(const CodecSettings& settings) {
    const std::int64_t pixels = std::int64_t{settings.width} * settings.height;
    if (settings.expectedFrameRate >= highFrameRate && pixels <= smallPicture) {
        return X264Tuning::light;
    }
    // Catches constant quality, and keeps zero out of the division below.
    if (settings.averageBitRate <= 0 || pixels <= 0 || settings.expectedFrameRate <= 0) {
        return X264Tuning::thorough;
    }
    // 8 Mbit/s at 1920×1080 and 60 frames a second gives about 0.064 bits a pixel, so thorough.
    const double bitsPerPixel = double(settings.averageBitRate) / (double(pixels) * double(settings.expectedFrameRate));
    return bitsPerPixel >= richBitsPerPixel ? X264Tuning::light : X264Tuning::thorough;
}

}  // namespace amberglade

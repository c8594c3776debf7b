/*
 * Decides whether a PCM format can be worked with and how many bytes one frame takes in each
 * plane.
 */
#include "amberglade/audio/AudioFormat.h"

#include <cmath>

namespace amberglade {

namespace {
constexpr std::uint32_t maximumChannels = 64;

std::uint32_t bytesPerSample(AudioFormat::SampleType type) {
    switch (type) {
    case AudioFormat::SampleType::int16: return 2;
    case AudioFormat::SampleType::float32:
    case AudioFormat::SampleType::int32: return 4;
    case AudioFormat::SampleType::float64: return 8;
    }
    return 0;
}
}  // namespace

bool AudioFormat::isUsable() const {
    return std::isfinite(sampleRate) && sampleRate > 0 && channels >= 1 && channels <= maximumChannels;
}

// Interleaved stereo int16 takes 2 × 2 = 4 bytes a frame; planar takes 2, one sample per plane.
std::uint32_t AudioFormat::bytesPerPlaneFrame() const {
    return bytesPerSample(sampleType) * (interleaved ? channels : 1);
}

}  // namespace amberglade

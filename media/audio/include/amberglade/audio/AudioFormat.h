#pragma once

#include <cstdint>

namespace amberglade {

// The layout of PCM samples: rate, channel count, sample type and whether the channels share one
// interleaved plane or each have a plane of their own.
struct AudioFormat {
    enum class SampleType { float32, float64, int16, int32 };

    SampleType sampleType = SampleType::float32;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    bool interleaved = false;

    // A positive finite rate and between 1 and 64 channels, the most a converter can mix.
    bool isUsable() const;
    // Planes of sample data a buffer of this format holds.
    std::uint32_t planeCount() const { return interleaved ? 1 : channels; }
    // Bytes one frame takes in one plane.
    std::uint32_t bytesPerPlaneFrame() const;

    bool operator==(const AudioFormat&) const = default;
};

}  // namespace amberglade

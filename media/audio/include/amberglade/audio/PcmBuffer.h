#pragma once

#include "amberglade/audio/AudioFormat.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace amberglade {

// Uncompressed sound: up to `frameCapacity` frames of one format, of which `frameLength` are valid.
class PcmBuffer {
public:
    // None when the format is unusable or the buffer would be unreasonably large.
    static std::optional<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Lengths beyond the capacity are cut to it.
    void setFrameLength(std::uint32_t frames);

    std::uint32_t planeCount() const { return static_cast<std::uint32_t>(planes_.size()); }
    std::uint8_t* planeData(std::uint32_t plane) { return planes_.at(plane).data(); }
    const std::uint8_t* planeData(std::uint32_t plane) const { return planes_.at(plane).data(); }

    // The samples of one plane when the format holds 32-bit floats; null for other sample types.
    float* floatChannelData(std::uint32_t plane);
    const float* floatChannelData(std::uint32_t plane) const;

private:
    PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::vector<std::uint8_t>> planes_;
};

}  // namespace amberglade

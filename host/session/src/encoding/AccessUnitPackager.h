#pragma once

#include "FrameEncoder.h"

#include "amberglade/video/FormatDescription.h"
#include "amberglade/video/SampleBuffer.h"

#include <cstdint>
#include <memory>
#include <span>

namespace amberglade {

// Turns an encoder's NAL units into a sample buffer: parameter sets move into the format
// description (in type order: SPS, PPS; VPS, SPS, PPS), everything else stays in the data block.
// The description of the last keyframe goes with every later sample, as a decoder needs it.
class AccessUnitPackager {
public:
    explicit AccessUnitPackager(FourCharCode codec) : codec_(codec) {}

    // When the remaining NAL units lie back to back in the encoder's memory, the data block borrows
    // that memory, valid until the encoder's next call; otherwise it holds a gathered copy.
    std::int32_t package(std::span<const NalUnit> nals, MediaTime presentationTime, SampleBuffer& sample);

private:
    FourCharCode codec_;
    std::shared_ptr<const FormatDescription> format_;
};

}  // namespace amberglade

#pragma once

#include "FrameEncoder.h"

#include "amberglade/video/encoder/EncodedFrame.h"

#include <cstdint>
#include <span>
#include <vector>

namespace amberglade {

// Turns an encoder's NAL units into an encoded frame: parameter sets move out of the access unit
// (in type order: SPS, PPS; VPS, SPS, PPS), everything else is gathered into it in one copy. The
// parameter sets of the last keyframe go with every later keyframe that brings none of its own.
class AccessUnitPackager {
public:
    explicit AccessUnitPackager(VideoCodec codec) : codec_(codec) {}

    // Throws VideoEncoderError (`codecFailed`) for output it cannot vouch for: a NAL unit whose
    // length is wrong, parameter sets without a picture, or parameter sets that do not describe a stream.
    EncodedFrame package(std::span<const NalUnit> nals, std::uint64_t captureTime);

private:
    VideoCodec codec_;
    std::vector<Bytes> parameterSets_;
};

}  // namespace amberglade

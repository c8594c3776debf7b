#pragma once

#include "amberglade/core/Bytes.h"

#include <cstdint>
#include <vector>

namespace amberglade {

enum class VideoCodec { h264, hevc };

// One compressed frame, ready for a `videoFrame` message (and, for a keyframe, a `streamConfiguration`).
struct EncodedFrame {
    // NAL units each preceded by a 4-byte big-endian length; never holds parameter sets.
    Bytes accessUnit;
    bool isKeyframe = false;
    // Keyframes only: SPS, PPS for H.264; VPS, SPS, PPS for HEVC.
    std::vector<Bytes> parameterSets;
    // Nanoseconds of the host's monotonic clock, as submitted.
    std::uint64_t captureTime = 0;
    VideoCodec codec = VideoCodec::h264;

    bool operator==(const EncodedFrame&) const = default;
};

}  // namespace amberglade

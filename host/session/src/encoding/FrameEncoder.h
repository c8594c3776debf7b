#pragma once

#include "PlanarImage.h"

#include "amberglade/core/Bytes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace amberglade {

enum class NalRole { parameterSet, keyframeSlice, other };

// One NAL unit of an encoder's output, still preceded by its 4-byte length, in the encoder's memory.
struct NalUnit {
    NalRole role;
    int type;  // the codec's NAL unit type; orders the parameter sets
    ByteView bytes;
};

// What a session asks of the codec library when it opens it.
struct EncoderConfiguration {
    int width = 0;
    int height = 0;
    std::string profile;                // the library's profile name; empty for its default
    std::int64_t averageBitRate = 0;    // bits per second; 0 for constant quality
    int expectedFrameRate = 30;
};

// One opened libx264 or libx265 encoder set up for zero delay: every picture in gives its access
// unit out in the same call; IDR pictures only first and when asked, each behind its parameter
// sets; NAL units with 4-byte lengths. Used from one thread at a time.
class FrameEncoder {
public:
    virtual ~FrameEncoder() = default;

    // The picture the next `encode` reads.
    virtual PlanarImage& input() = 0;
    // The NAL units stay valid until the next call. An empty list means the encoder kept nothing of
    // the picture (a dropped frame).
    virtual std::int32_t encode(bool forceIdr, std::vector<NalUnit>& nals) = 0;
    virtual std::int32_t setAverageBitRate(std::int64_t bitsPerSecond) = 0;
};

// The rate buffer, in seconds of the average bit rate: how far frames may run ahead of the rate,
// which bounds how long any frame, an IDR included, holds up the link.
inline constexpr double rateBufferSeconds = 0.5;

}  // namespace amberglade

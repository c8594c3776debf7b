#pragma once

#include "PlanarImage.h"

#include "amberglade/core/Bytes.h"
#include "amberglade/video/encoder/EncodedFrame.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace amberglade {

enum class NalRole { parameterSet, keyframeSlice, other };

// One NAL unit of an encoder's output, still preceded by its 4-byte length, in the encoder's memory.
struct NalUnit {
    NalRole role;
    int type;  // the codec's NAL unit type; orders the parameter sets
    ByteView bytes;
};

enum class CodecProfile { libraryDefault, h264ConstrainedHigh, h264ConstrainedBaseline, hevcMain444 };

// The profile's name as the log shows it.
std::string_view nameOf(CodecProfile profile);

// What the video encoder asks of the codec library when it opens it.
struct CodecSettings {
    VideoCodec codec = VideoCodec::h264;
    CodecProfile profile = CodecProfile::libraryDefault;
    int width = 0;
    int height = 0;
    std::int64_t averageBitRate = 0;  // bits per second; 0 for constant quality
    int expectedFrameRate = 30;

    bool operator==(const CodecSettings&) const = default;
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
    // the picture (a dropped frame). Throws VideoEncoderError (`codecFailed`).
    virtual void encode(bool forceIdr, std::vector<NalUnit>& nals) = 0;
    // Throws VideoEncoderError (`settingNotSupported`).
    virtual void setAverageBitRate(std::int64_t bitsPerSecond) = 0;
};

// Opens a codec library's encoder; throws VideoEncoderError. The video encoder opens libx264 and
// libx265 through `openCodec`; tests bring encoders of their own.
using CodecOpener = std::function<std::unique_ptr<FrameEncoder>(const CodecSettings& settings)>;

// libx264 for H.264 (4:2:0), libx265 for HEVC (4:2:0, or 4:4:4 with the Main 4:4:4 profile).
// Sizes must be even and positive; HEVC needs at least 64 pixels each way.
std::unique_ptr<FrameEncoder> openCodec(const CodecSettings& settings);

// The rate buffer, in seconds of the average bit rate: how far frames may run ahead of the rate,
// which bounds how long any frame, an IDR included, holds up the link.
inline constexpr double rateBufferSeconds = 0.5;

}  // namespace amberglade

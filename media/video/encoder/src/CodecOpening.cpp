/*
 * Checks the picture size and frame rate, then opens libx265 for HEVC or libx264 for H.264. The
 * size is checked first, so settings wrong in both report sizeNotSupported.
 */
#include "FrameEncoder.h"
#include "X264FrameEncoder.h"
#include "X265FrameEncoder.h"

#include "amberglade/video/encoder/VideoEncoderError.h"

namespace amberglade {

namespace {
constexpr int largestSide = 16384;
// libx265 codes pictures in 64-pixel coding-tree units and needs at least one whole unit.
constexpr int smallestHevcSide = 64;
constexpr int fastestFrameRate = 1000;

// Sides must be even as well as in range: for HEVC, 64 passes, while 62 is too small and 65 is
// odd.
bool fits(int side, int smallest) { return side >= smallest && side <= largestSide && side % 2 == 0; }
}  // namespace

std::string_view nameOf(CodecProfile profile) {
    switch (profile) {
    case CodecProfile::libraryDefault: return "library default";
    case CodecProfile::h264ConstrainedHigh: return "H.264 Constrained High";
    case CodecProfile::h264ConstrainedBaseline: return "H.264 Constrained Baseline";
    case CodecProfile::hevcMain444: return "HEVC Main 4:4:4";
    }
    // Reached only by a value outside the enumeration; with no default case, compilers can warn
    // about a profile that was not added above.
    return "unknown";
}

std::unique_ptr<FrameEncoder> openCodec(const CodecSettings& settings) {
    const bool hevc = settings.codec == VideoCodec::hevc;
    const int smallest = hevc ? smallestHevcSide : 2;
    if (!fits(settings.width, smallest) || !fits(settings.height, smallest)) {
        throw VideoEncoderError(VideoEncoderError::Code::sizeNotSupported);
    }
    // The rate must be positive and at most 1000; a rate of 0 is an error, not a request for a
    // default.
    if (settings.expectedFrameRate <= 0 || settings.expectedFrameRate > fastestFrameRate) {
        throw VideoEncoderError(VideoEncoderError::Code::settingNotSupported);
    }
    return hevc ? openX265(settings) : openX264(settings);
}

}  // namespace amberglade

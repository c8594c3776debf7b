/*
 * Checks the codec and picture size before creating an encoder session; a refusal returns null
 * with the reason in `status`.
 */
#include "EncoderSession.h"

#include <x265.h>

namespace amberglade {

namespace {
constexpr int largestSide = 16384;
// libx265 codes pictures in 64-pixel coding-tree units and needs at least one whole unit.
constexpr int smallestHevcSide = 64;

// Both limits are included: for HEVC 64 passes, while 62 is too small and 65 is odd.
bool fits(int side, int smallest) { return side >= smallest && side <= largestSide && side % 2 == 0; }
}  // namespace

std::unique_ptr<CompressionSession> makeCompressionSession(int width, int height, FourCharCode codecType,
                                                           std::int32_t& status) {
    if (codecType != VideoCodecType::h264 && codecType != VideoCodecType::hevc) {
        status = CompressionStatus::encoderNotFound;
        return nullptr;
    }
    const int smallest = codecType == VideoCodecType::hevc ? smallestHevcSide : 2;
    if (!fits(width, smallest) || !fits(height, smallest)) {
        status = CompressionStatus::parameterError;
        return nullptr;
    }
    // libx265 returns null when it offers no 8-bit encoder.
    if (codecType == VideoCodecType::hevc && x265_api_get(8) == nullptr) {
        status = CompressionStatus::encoderNotFound;
        return nullptr;
    }
    status = CompressionStatus::ok;
    // No encoder is opened yet, so `ok` does not promise that preparation will succeed.
    return std::make_unique<EncoderSession>(width, height, codecType);
}

}  // namespace amberglade

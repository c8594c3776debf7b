#pragma once

#include "amberglade/video/FormatDescription.h"
#include "amberglade/video/MediaTime.h"
#include "amberglade/video/PixelBuffer.h"
#include "amberglade/video/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace amberglade {

enum class CompressionProperty {
    profileLevel,                // text, one of ProfileLevel
    realTime,                    // Bool
    allowFrameReordering,        // Bool
    averageBitRate,              // integer, bits per second
    expectedFrameRate,           // integer, frames per second
    maxKeyFrameIntervalDuration  // floating-point seconds; 0 for no limit
};

// The key's text as the log shows it.
std::string_view nameOf(CompressionProperty key);

using PropertyValue = std::variant<bool, std::int64_t, double, std::string>;

namespace ProfileLevel {
inline constexpr std::string_view h264ConstrainedHighAutoLevel = "H264_ConstrainedHigh_AutoLevel";
inline constexpr std::string_view h264ConstrainedBaselineAutoLevel = "H264_ConstrainedBaseline_AutoLevel";
inline constexpr std::string_view hevcMain444AutoLevel = "HEVC_Main444_AutoLevel";
}  // namespace ProfileLevel

// Status codes of compression sessions (0 is success).
namespace CompressionStatus {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t propertyNotSupported = -12900;
inline constexpr std::int32_t parameterError = -12902;
inline constexpr std::int32_t invalidSession = -12903;
inline constexpr std::int32_t encoderNotFound = -12908;
inline constexpr std::int32_t encoderFailed = -12911;
}  // namespace CompressionStatus

namespace EncodeInfo {
inline constexpr std::uint32_t frameDropped = 1u << 1;
}

// One real-time video compressor for frames of one size. It encodes without delay: no frame
// reordering and no lookahead, so each frame's output arrives before the next frame is taken.
class CompressionSession {
public:
    // The status, the info flags and, when there is one, the compressed sample. The sample and
    // the memory of its data block are valid only during the call.
    using OutputHandler = std::function<void(std::int32_t status, std::uint32_t infoFlags, const SampleBuffer* sample)>;

    virtual ~CompressionSession() = default;

    // Before preparation every property may be set; afterwards only the average bit rate.
    virtual std::int32_t setProperty(CompressionProperty key, const PropertyValue& value) = 0;
    // Opens the encoder with the properties set so far; the first frame does it when nobody did.
    virtual std::int32_t prepareToEncodeFrames() = 0;
    // Queues one frame. On status 0 the handler is called exactly once, on the session's own
    // thread; on any other status it is never called. `forceKeyFrame` asks for an IDR picture.
    virtual std::int32_t encodeFrame(PixelBuffer frame, MediaTime presentationTime, bool forceKeyFrame,
                                     OutputHandler handler) = 0;
    // Ends the session for good: frames still queued get their handler with `invalidSession`.
    // Waits for the handlers to finish unless called from one of them.
    virtual void invalidate() = 0;
};

// A session on libx264 (`avc1`, 4:2:0) or libx265 (`hvc1`, 4:2:0, or 4:4:4 with the Main 4:4:4
// profile level). Sizes must be even and positive; HEVC needs at least 64 pixels each way.
std::unique_ptr<CompressionSession> makeCompressionSession(int width, int height, FourCharCode codecType,
                                                           std::int32_t& status);

}  // namespace amberglade

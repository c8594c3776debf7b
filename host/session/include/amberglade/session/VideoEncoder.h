#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/session/CompressionSession.h"
#include "amberglade/session/StreamSize.h"
#include "amberglade/video/PixelBuffer.h"
#include "amberglade/video/SampleBuffer.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace amberglade {

struct VideoEncoderError : std::exception {
    enum class Kind { session };

    Kind kind;
    std::int32_t status;

    static VideoEncoderError session(std::int32_t status) { return VideoEncoderError(Kind::session, status); }
    const char* what() const noexcept override { return "No video encoder could be made"; }
    friend bool operator==(const VideoEncoderError& a, const VideoEncoderError& b) {
        return a.kind == b.kind && a.status == b.status;
    }

private:
    VideoEncoderError(Kind kind, std::int32_t status) : kind(kind), status(status) {}
};

// One compressed frame, ready for a `videoFrame` message (and, for a keyframe, a `streamConfiguration`).
struct EncodedFrame {
    // NAL units each preceded by a 4-byte big-endian length; never holds parameter sets.
    Bytes accessUnit;
    bool isKeyframe = false;
    // Keyframes only: SPS, PPS for H.264; VPS, SPS, PPS for HEVC.
    std::vector<Bytes> parameterSets;
    // Nanoseconds of the host's monotonic clock, as submitted.
    std::uint64_t captureTime = 0;
    StreamConfiguration::Codec codec;

    bool operator==(const EncodedFrame&) const = default;
};

// Turns the frames of one captured display into H.264, or HEVC 4:4:4 for full colour.
class VideoEncoder {
public:
    struct Settings {
        StreamSize size;
        int frameRate = 0;
        int bitRate = 0;
        double keyframeInterval = 0;  // seconds
        bool fullColor = false;
    };

    using Completion = std::function<void(std::optional<EncodedFrame>)>;
    using SessionMaker = std::function<std::unique_ptr<CompressionSession>(
        int width, int height, FourCharCode codecType, std::int32_t& status)>;

    static const std::string& hevcMain444ProfileLevel();

    // Throws VideoEncoderError when not even an H.264 session can be made.
    explicit VideoEncoder(const Settings& settings);
    VideoEncoder(const Settings& settings, SessionMaker makeSession);
    // Invalidates the session: frames still queued complete with none.
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Opening an encoder can take long (HEVC above all), so this opens it on a worker thread of
    // `runtime`, never on a serial queue, and calls `done` there with the encoder or the error.
    static void makeInBackground(
        Settings settings, Runtime& runtime,
        std::function<void(std::shared_ptr<VideoEncoder>, std::optional<VideoEncoderError>)> done);

    bool isFullColor() const { return isFullColor_; }
    CompressionSession& session() const { return *session_; }

    // True when the session took the value; a refusal is logged.
    bool set(CompressionProperty key, const PropertyValue& value);

    // Submits one frame. On status 0 the completion is called exactly once, on the encoder's own
    // thread; on any other status it is not called, and the caller completes the frame itself.
    std::int32_t encode(PixelBuffer frame, std::uint64_t captureTime, bool forceKeyframe, Completion completion);

    // Turns one output of the session into the completion's frame, or none when there is nothing to send.
    static void output(std::int32_t status, std::uint32_t infoFlags, const SampleBuffer* sampleBuffer,
                       std::uint64_t captureTime, StreamConfiguration::Codec codec, const Completion& completion);

private:
    std::unique_ptr<CompressionSession> makeSession(int width, int height, FourCharCode codecType);

    SessionMaker makeSession_;
    std::unique_ptr<CompressionSession> session_;
    bool isFullColor_ = false;
};

}  // namespace amberglade

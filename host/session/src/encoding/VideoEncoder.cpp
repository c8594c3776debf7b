/*
 * Opens a compression session for a stream, preferring HEVC 4:4:4 when full colour is asked for
 * and falling back to H.264, then turns captured frames into encoded frames for the network. The
 * constructor settles the codec and the properties once. After that encode() passes each frame to
 * the session with a handler, and output() translates the session's answer into either an
 * EncodedFrame or nullopt for the caller's completion.
 */
#include "amberglade/session/VideoEncoder.h"

#include "amberglade/core/Log.h"
#include "amberglade/video/H264.h"
#include "amberglade/video/VideoFormat.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace amberglade {

const std::string& VideoEncoder::hevcMain444ProfileLevel() {
    static const std::string level(ProfileLevel::hevcMain444AutoLevel);
    return level;
}

VideoEncoder::VideoEncoder(const Settings& settings) : VideoEncoder(settings, makeCompressionSession) {}

VideoEncoder::VideoEncoder(const Settings& settings, SessionMaker makeSession) : makeSession_(std::move(makeSession)) {
    const int width = settings.size.width;
    const int height = settings.size.height;
    if (settings.fullColor) {
        session_ = this->makeSession(width, height, VideoCodecType::hevc);
        // An HEVC session is kept only if it also takes the 4:4:4 level. Otherwise it is dropped,
        // and the empty session_ sends control into the H.264 branch below.
        if (session_ && session_->setProperty(CompressionProperty::profileLevel, hevcMain444ProfileLevel()) == 0) {
            isFullColor_ = true;
        } else {
            session_.reset();
            Log::encoding().error("No HEVC 4:4:4 encoder; streaming H.264");
        }
    }
    if (!session_) {
        session_ = this->makeSession(width, height, VideoCodecType::h264);
        // H.264 is the last choice, so failing here ends construction with an exception, whereas a
        // failed HEVC attempt is only logged.
        if (!session_) {
            throw VideoEncoderError::session(-1);
        }
        isFullColor_ = false;
        // Constrained Baseline is tried only when the encoder refuses Constrained High. If both
        // are refused, set() has logged it and the session keeps its own default.
        if (!set(CompressionProperty::profileLevel, std::string(ProfileLevel::h264ConstrainedHighAutoLevel))) {
            set(CompressionProperty::profileLevel, std::string(ProfileLevel::h264ConstrainedBaselineAutoLevel));
        }
    }
    set(CompressionProperty::realTime, true);
    set(CompressionProperty::allowFrameReordering, false);
    set(CompressionProperty::averageBitRate, std::int64_t{settings.bitRate});
    set(CompressionProperty::expectedFrameRate, std::int64_t{settings.frameRate});
    set(CompressionProperty::maxKeyFrameIntervalDuration, settings.keyframeInterval);
    session_->prepareToEncodeFrames();
}

VideoEncoder::~VideoEncoder() {
    if (session_) {
        session_->invalidate();
    }
}

void VideoEncoder::makeInBackground(
    Settings settings, Runtime& runtime,
    std::function<void(std::shared_ptr<VideoEncoder>, std::optional<VideoEncoderError>)> done) {
    // Opening an encoder happens on a thread that runs the io context, and `done` is called there
    // too, not on the caller's thread. The settings are copied into the task because the caller's
    // may be gone by then.
    boost::asio::post(runtime.io(), [settings, done = std::move(done)] {
        std::shared_ptr<VideoEncoder> encoder;
        try {
            encoder = std::make_shared<VideoEncoder>(settings);
        } catch (const VideoEncoderError& error) {
            done(nullptr, error);
            return;
        }
        done(std::move(encoder), std::nullopt);
    });
}

std::unique_ptr<CompressionSession> VideoEncoder::makeSession(int width, int height, FourCharCode codecType) {
    std::int32_t status = CompressionStatus::ok;
    std::unique_ptr<CompressionSession> session = makeSession_(width, height, codecType, status);
    // A nonzero status discards the session even if the maker returned one, so callers need to
    // test only for null.
    if (status != 0 || !session) {
        Log::encoding().error("Couldn't create an encoder: {}", status);
        return nullptr;
    }
    return session;
}

bool VideoEncoder::set(CompressionProperty key, const PropertyValue& value) {
    const std::int32_t status = session_->setProperty(key, value);
    if (status != 0) {
        Log::encoding().error("Encoder property {} failed: {}", nameOf(key), status);
        return false;
    }
    return true;
}

std::int32_t VideoEncoder::encode(PixelBuffer frame, std::uint64_t captureTime, bool forceKeyframe,
                                  Completion completion) {
    const StreamConfiguration::Codec codec = isFullColor_ ? StreamConfiguration::Codec::hevc
                                                          : StreamConfiguration::Codec::h264;
    // The handler captures the time, codec and completion by value and not `this`, so it can still
    // run after the VideoEncoder is gone.
    auto handler = [captureTime, codec, completion = std::move(completion)](
                       std::int32_t status, std::uint32_t infoFlags, const SampleBuffer* sample) {
        output(status, infoFlags, sample, captureTime, codec, completion);
    };
    return session_->encodeFrame(std::move(frame), MediaTime::nanoseconds(captureTime), forceKeyframe,
                                 std::move(handler));
}

void VideoEncoder::output(std::int32_t status, std::uint32_t infoFlags, const SampleBuffer* sampleBuffer,
                          std::uint64_t captureTime, StreamConfiguration::Codec codec, const Completion& completion) {
    // A dropped frame arrives with status ok and the frameDropped flag, so the status alone
    // doesn't show that there is a picture. Each of these cases still calls the completion, with
    // nullopt, so the caller hears about the frame.
    if (status != 0 || (infoFlags & EncodeInfo::frameDropped) != 0 || sampleBuffer == nullptr) {
        completion(std::nullopt);
        return;
    }
    EncodedFrame frame;
    try {
        frame.accessUnit = H264::accessUnit(*sampleBuffer);
    } catch (const H264Error&) {
        completion(std::nullopt);
        return;
    }
    frame.isKeyframe = H264::isKeyframe(*sampleBuffer);
    // Parameter sets travel only with keyframes, the points where a decoder can start; other
    // frames leave the field as it was constructed.
    if (frame.isKeyframe && sampleBuffer->formatDescription) {
        frame.parameterSets = VideoFormat::parameterSets(*sampleBuffer->formatDescription);
    }
    frame.captureTime = captureTime;
    frame.codec = codec;
    completion(std::move(frame));
}

}  // namespace amberglade

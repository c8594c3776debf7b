/*
 * Opens a codec encoder and puts it behind an `EncodingWorker` on a thread of its own. Opening
 * works down a list: HEVC 4:4:4 when full colour is wanted, then H.264 profile by profile, and
 * only a failure of the last step reaches the caller. Afterwards the encoder object just checks
 * its arguments and passes frames and rate changes to the worker, which it shares with the thread.
 */
#include "CodecVideoEncoder.h"
#include "EncodingWorker.h"

#include "amberglade/core/Log.h"

#include <boost/asio/post.hpp>

#include <thread>
#include <utility>

namespace amberglade {

namespace {

using Code = VideoEncoderError::Code;

// Null tells `makeVideoEncoder` to fall back to H.264, so a `VideoEncoderError` is logged here and
// not passed on.
std::unique_ptr<FrameEncoder> openFullColor(CodecSettings settings, const CodecOpener& open) {
    settings.codec = VideoCodec::hevc;
    settings.profile = CodecProfile::hevcMain444;
    try {
        return open(settings);
    } catch (const VideoEncoderError& error) {
        // A library without the profile is common enough that the fallback's line says it all.
        if (error.code != Code::profileNotSupported) {
            Log::encoding().error("Couldn't create an encoder: {}", error.what());
        }
    }
    Log::encoding().error("No HEVC 4:4:4 encoder; streaming H.264");
    return nullptr;
}

// Tries constrained High, then constrained Baseline, then the library's own choice of profile.
std::unique_ptr<FrameEncoder> openH264(CodecSettings settings, const CodecOpener& open) {
    settings.codec = VideoCodec::h264;
    for (const CodecProfile profile : {CodecProfile::h264ConstrainedHigh, CodecProfile::h264ConstrainedBaseline}) {
        settings.profile = profile;
        try {
            return open(settings);
        } catch (const VideoEncoderError& error) {
            // Only a refused profile or setting is worth another try; a missing codec or an
            // unsupported size, for instance, ends the search at once.
            if (error.code != Code::profileNotSupported && error.code != Code::settingNotSupported) {
                Log::encoding().error("Couldn't create an encoder: {}", error.what());
                throw;
            }
            Log::encoding().error("Encoder profile {} refused: {}", nameOf(profile), error.what());
        }
    }
    settings.profile = CodecProfile::libraryDefault;
    try {
        return open(settings);
    } catch (const VideoEncoderError& error) {
        Log::encoding().error("Couldn't create an encoder: {}", error.what());
        throw;
    }
}

// Runs the worker on a thread of its own, which every completion runs on.
class CodecVideoEncoder final : public VideoEncoder {
public:
    // The thread's lambda holds its own reference to the worker, so the worker survives even if
    // this object goes first. `thread_` is declared last because its initialiser needs `worker_`
    // to be built already.
    CodecVideoEncoder(std::unique_ptr<FrameEncoder> encoder, const Settings& settings, bool fullColor)
        : size_(settings.size),
          isFullColor_(fullColor),
          hasBitRate_(settings.bitRate > 0),
          worker_(std::make_shared<EncodingWorker>(std::move(encoder), fullColor ? VideoCodec::hevc : VideoCodec::h264,
                                                   settings.keyframeInterval)),
          thread_([worker = worker_] { worker->run(); }) {}

    ~CodecVideoEncoder() override {
        // Must come before the join: `run` returns only after a stop, and the join then waits
        // until the completions of all queued jobs have been called.
        worker_->stop();
        // A completion that drops the last reference to its encoder ends up here on the worker's
        // own thread; the thread then finishes on its own, keeping the worker alive until it does.
        if (thread_.get_id() == std::this_thread::get_id()) {
            // A thread that joined itself would deadlock or throw.
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    bool isFullColor() const override { return isFullColor_; }

    void setBitRate(std::int64_t bitsPerSecond) override {
        // An encoder opened without a bit rate codes at constant quality and cannot be moved to a
        // rate later.
        if (bitsPerSecond <= 0 || !hasBitRate_) {
            throw VideoEncoderError(Code::settingNotSupported);
        }
        worker_->requestAverageBitRate(bitsPerSecond);
    }

    void encode(PixelBuffer frame, std::uint64_t captureTime, bool forceKeyframe, Completion completion) override {
        // Checked on the caller's thread, so a wrong size shows up as an exception here and not
        // through the completion.
        if (frame.scaledSize() != size_) {
            throw VideoEncoderError(Code::wrongFrameSize);
        }
        if (!worker_->enqueue({std::move(frame), captureTime, forceKeyframe, std::move(completion)})) {
            throw VideoEncoderError(Code::stopped);
        }
    }

private:
    const StreamSize size_;
    const bool isFullColor_;
    const bool hasBitRate_;
    const std::shared_ptr<EncodingWorker> worker_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<VideoEncoder> makeVideoEncoder(const VideoEncoder::Settings& settings, const CodecOpener& open) {
    const CodecSettings codec{VideoCodec::h264,    CodecProfile::libraryDefault,
                              settings.size.width, settings.size.height,
                              settings.bitRate,    settings.frameRate};
    std::unique_ptr<FrameEncoder> encoder = settings.fullColor ? openFullColor(codec, open) : nullptr;
    // What was really opened, not what was asked for: after a fallback `isFullColor` answers false
    // and the worker is told H.264.
    const bool fullColor = encoder != nullptr;
    if (!encoder) {
        encoder = openH264(codec, open);
    }
    return std::make_shared<CodecVideoEncoder>(std::move(encoder), settings, fullColor);
}

std::shared_ptr<VideoEncoder> VideoEncoder::make(const Settings& settings) {
    return makeVideoEncoder(settings, openCodec);
}

void VideoEncoder::makeInBackground(
    Settings settings, Runtime& runtime,
    std::function<void(std::shared_ptr<VideoEncoder>, std::optional<VideoEncoderError>)> done) {
    // The opening and `done` both run on a thread that serves `runtime.io()`. The settings are
    // copied into the handler because it may run after the caller has returned.
    boost::asio::post(runtime.io(), [settings, done = std::move(done)] {
        std::shared_ptr<VideoEncoder> encoder;
        try {
            encoder = make(settings);
        } catch (const VideoEncoderError& error) {
            done(nullptr, error);
            return;
        }
        // Called outside the `try`, so an error thrown by `done` itself is not taken for a failed
        // opening and `done` is not called twice.
        done(std::move(encoder), std::nullopt);
    });
}

}  // namespace amberglade

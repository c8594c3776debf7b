/*
 * Collects settings, opens one encoder with them and hands frames to a worker on its own thread.
 * Before preparation, properties are checked and stored; afterwards only the average bit rate can
 * change, and the request goes to the worker. `encodeFrame` prepares the session itself if that
 * has not happened. Invalidation is final: it stops the worker and ends the thread, and later
 * attempts to set, prepare or encode return `invalidSession`.
 */
#include "EncoderSession.h"

#include "EncodingWorker.h"
#include "X264FrameEncoder.h"
#include "X265FrameEncoder.h"

#include <optional>
#include <string>

namespace amberglade {

namespace {

// Lets a caller give a number as 2 or 2.0 alike; a flag or a text gives nothing.
std::optional<double> numberOf(const PropertyValue& value) {
    if (const auto* real = std::get_if<double>(&value)) {
        return *real;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*integer);
    }
    return std::nullopt;
}

}  // namespace

EncoderSession::EncoderSession(int width, int height, FourCharCode codec) : codec_(codec) {
    configuration_.width = width;
    configuration_.height = height;
}

// Destroying a `std::thread` that is still joinable ends the process, so the thread must be joined
// or detached first.
EncoderSession::~EncoderSession() { invalidate(); }

std::int32_t EncoderSession::setProperty(CompressionProperty key, const PropertyValue& value) {
    if (invalidated_) {
        return CompressionStatus::invalidSession;
    }
    if (!prepared_) {
        return setBeforePreparation(key, value);
    }
    if (key != CompressionProperty::averageBitRate) {
        return CompressionStatus::propertyNotSupported;
    }
    // Only an integer is taken; a rate given as a `double` is a parameter error.
    const auto* bitRate = std::get_if<std::int64_t>(&value);
    if (bitRate == nullptr || *bitRate <= 0) {
        return CompressionStatus::parameterError;
    }
    // Prepared but without a worker means that the encoder failed to open.
    if (!worker_) {
        return CompressionStatus::invalidSession;
    }
    if (configuration_.averageBitRate <= 0) {
        return CompressionStatus::propertyNotSupported;  // opened for constant quality
    }
    worker_->requestAverageBitRate(*bitRate);
    return CompressionStatus::ok;
}

std::int32_t EncoderSession::setBeforePreparation(CompressionProperty key, const PropertyValue& value) {
    switch (key) {
    case CompressionProperty::profileLevel: {
        const auto* level = std::get_if<std::string>(&value);
        if (level == nullptr) {
            return CompressionStatus::parameterError;
        }
        std::string profile = codec_ == VideoCodecType::hevc ? x265ProfileFor(*level) : x264ProfileFor(*level);
        if (profile.empty()) {
            return CompressionStatus::propertyNotSupported;
        }
        configuration_.profile = std::move(profile);
        return CompressionStatus::ok;
    }
    case CompressionProperty::realTime: {
        // Every session here encodes without delay; it cannot be asked to do otherwise.
        const auto* realTime = std::get_if<bool>(&value);
        if (realTime == nullptr) {
            return CompressionStatus::parameterError;
        }
        return *realTime ? CompressionStatus::ok : CompressionStatus::propertyNotSupported;
    }
    case CompressionProperty::allowFrameReordering: {
        const auto* reordering = std::get_if<bool>(&value);
        if (reordering == nullptr) {
            return CompressionStatus::parameterError;
        }
        // Only `false` is accepted, and nothing is stored: the answer just tells the caller
        // whether the wish can be met.
        return *reordering ? CompressionStatus::propertyNotSupported : CompressionStatus::ok;
    }
    case CompressionProperty::averageBitRate: {
        const auto* bitRate = std::get_if<std::int64_t>(&value);
        if (bitRate == nullptr || *bitRate <= 0) {
            return CompressionStatus::parameterError;
        }
        configuration_.averageBitRate = *bitRate;
        return CompressionStatus::ok;
    }
    case CompressionProperty::expectedFrameRate: {
        const auto* frameRate = std::get_if<std::int64_t>(&value);
        // The range is checked before the value is narrowed to `int`.
        if (frameRate == nullptr || *frameRate <= 0 || *frameRate > 1000) {
            return CompressionStatus::parameterError;
        }
        configuration_.expectedFrameRate = static_cast<int>(*frameRate);
        return CompressionStatus::ok;
    }
    case CompressionProperty::maxKeyFrameIntervalDuration: {
        const std::optional<double> seconds = numberOf(value);
        // Written as a negation so that NaN is refused too; `*seconds < 0` would let it through.
        // Zero is allowed.
        if (!seconds || !(*seconds >= 0)) {
            return CompressionStatus::parameterError;
        }
        keyframeInterval_ = *seconds;
        return CompressionStatus::ok;
    }
    }
    return CompressionStatus::propertyNotSupported;
}

std::int32_t EncoderSession::prepareToEncodeFrames() {
    if (invalidated_) {
        return CompressionStatus::invalidSession;
    }
    // The first result is kept, so a failed opening is reported again on every later call and not
    // retried.
    if (prepared_) {
        return preparation_;
    }
    prepared_ = true;
    // The function that opens the encoder reports its status through `preparation_`, which is what
    // later calls return.
    std::unique_ptr<FrameEncoder> encoder = codec_ == VideoCodecType::hevc ? openX265(configuration_, preparation_)
                                                                           : openX264(configuration_, preparation_);
    if (!encoder) {
        return preparation_;
    }
    // The keyframe interval goes to the worker and is not part of the encoder's configuration.
    worker_ = std::make_shared<EncodingWorker>(std::move(encoder), codec_, keyframeInterval_);
    // The thread holds its own reference to the worker, so the worker outlives this session if the
    // thread is detached.
    thread_ = std::thread([worker = worker_] { worker->run(); });
    return preparation_;
}

std::int32_t EncoderSession::encodeFrame(PixelBuffer frame, MediaTime presentationTime, bool forceKeyFrame,
                                         OutputHandler handler) {
    if (invalidated_) {
        return CompressionStatus::invalidSession;
    }
    // The frame must have exactly the session's size, as nothing here scales it. These checks come
    // before preparation, so a bad first frame does not yet fix the settings.
    if (frame.width() != configuration_.width || frame.height() != configuration_.height ||
        !presentationTime.isValid() || !handler) {
        return CompressionStatus::parameterError;
    }
    if (const std::int32_t status = prepareToEncodeFrames(); status != 0) {
        return status;
    }
    // Acceptance means that the worker took the frame, not that it is encoded; the worker may also
    // refuse it.
    if (!worker_->enqueue({std::move(frame), presentationTime, forceKeyFrame, std::move(handler)})) {
        return CompressionStatus::invalidSession;
    }
    return CompressionStatus::ok;
}

void EncoderSession::invalidate() {
    if (invalidated_) {
        return;
    }
    // Set before anything else, so a further call, such as the destructor's after an explicit
    // invalidation, returns at once.
    invalidated_ = true;
    if (worker_) {
        // The stop must come before the join, which waits until the worker's `run` returns.
        worker_->stop();
    }
    if (thread_.joinable()) {
        // A handler that drops the last reference to its encoder ends up here on the worker's own
        // thread; the thread then finishes on its own, keeping the worker alive until it does.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            // Once this returns, the thread has ended and no output handler is still running on
            // it.
            thread_.join();
        }
    }
}

}  // namespace amberglade

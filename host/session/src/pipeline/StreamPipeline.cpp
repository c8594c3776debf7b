#include "amberglade/session/StreamPipeline.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace amberglade::session {

using transport::MessageOutlet;

VideoEncoder::Settings StreamPipeline::encoderSettings(StreamSize size, const Profile& profile) {
    // The encoder counts its keyframe interval in seconds.
    const double keyframeInterval = std::chrono::duration<double>(profile.keyframeInterval).count();
    return VideoEncoder::Settings{size, profile.frameRate, profile.bitRate, keyframeInterval, profile.fullColor};
}

std::uint64_t StreamPipeline::unacknowledgedLimit(int frameRate) {
    if (frameRate < 20) return 2;
    return static_cast<std::uint64_t>(frameRate / 10);
}

std::shared_ptr<StreamPipeline> StreamPipeline::make(Setup setup, std::shared_ptr<MessageOutlet> outlet,
                                                     Runtime& runtime) {
    Parts parts;
    parts.outlet = std::move(outlet);
    parts.queue = std::make_shared<SerialQueue>(queueLabel, runtime);
    // The pointer travels on its own beside the primary stream; previews show it in the picture.
    parts.capture =
        desktop::makeScreenCapturer(*parts.queue, setup.profile.kind == StreamKind::thumbnail, setup.onAudio);
    return make(std::move(setup), std::move(parts));
}

std::shared_ptr<StreamPipeline> StreamPipeline::make(Setup setup, Parts parts) {
    if (!parts.makeEncoder) {
        parts.makeEncoder = [](const VideoEncoder::Settings& settings) { return VideoEncoder::make(settings); };
    }
    if (!parts.frameRateLimit) {
        parts.frameRateLimit = [](int viewerFrameRate, std::uint32_t displayID) {
            return frameRateLimit(viewerFrameRate, displayID);
        };
    }
    std::shared_ptr<VideoEncoder> encoder = std::move(parts.encoder);
    if (!encoder)
        encoder = parts.makeEncoder(encoderSettings(streamSizeFitting(setup.display, setup.profile), setup.profile));
    return std::shared_ptr<StreamPipeline>(new StreamPipeline(std::move(setup), std::move(parts), std::move(encoder)));
}

StreamPipeline::StreamPipeline(Setup setup, Parts parts, std::shared_ptr<VideoEncoder> encoder)
    : kind_(setup.profile.kind),
      outlet_(std::move(parts.outlet)),
      onStatus_(std::move(setup.onStatus)),
      onStop_(std::move(setup.onStop)),
      onStep_(std::move(setup.onStep)),
      decodesFullColor_(setup.decodesFullColor),
      capturesAudio_(setup.capturesAudio),
      viewerFrameRate_(setup.viewerFrameRate),
      queue_(std::move(parts.queue)),
      capture_(std::move(parts.capture)),
      makeEncoder_(std::move(parts.makeEncoder)),
      frameRateLimit_(std::move(parts.frameRateLimit)),
      profile_(setup.profile),
      quality_(setup.quality),
      ladder_(AutoLadder::rungs(setup.topFrameRate)),
      topFrameRate_(setup.topFrameRate),
      display_(std::move(setup.display)),
      size_(streamSizeFitting(display_, profile_)),
      encoder_(std::move(encoder)),
      bitrateController_(profile_.bitRate) {}

// The capture goes before the queue it delivers on (member order), and the encoder's outputs only
// reach the pipeline through a weak reference, so the pipeline may end on any thread.
StreamPipeline::~StreamPipeline() = default;

std::uint64_t StreamPipeline::now() const { return static_cast<std::uint64_t>(queue_->clock().now().count()); }

void StreamPipeline::requireOffQueue(const char* operation) const {
    // Each of these waits for blocks on the queue, so on the queue it could never finish.
    if (queue_->isCurrent()) {
        std::fprintf(stderr, "StreamPipeline::%s called on the pipeline's own queue\n", operation);
        std::abort();
    }
}

StreamPipeline::State StreamPipeline::state() const {
    requireOffQueue("state");
    std::optional<State> state;
    queue_->sync([&] {
        state.emplace(State{profile_, quality_, display_, size_, topFrameRate_, ladder_, bitrateController_,
                            encoder_->isFullColor(), sequence_});
    });
    return std::move(*state);
}

}  // namespace amberglade::session

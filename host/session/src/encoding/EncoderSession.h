#pragma once

#include "FrameEncoder.h"

#include "amberglade/session/CompressionSession.h"

#include <memory>
#include <thread>

namespace amberglade {

class EncodingWorker;

// A compression session on libx264 or libx265 with a thread of its own, on which every output
// handler runs (as the platform's encoder calls back on a thread of its own).
class EncoderSession final : public CompressionSession {
public:
    EncoderSession(int width, int height, FourCharCode codec);
    ~EncoderSession() override;

    std::int32_t setProperty(CompressionProperty key, const PropertyValue& value) override;
    std::int32_t prepareToEncodeFrames() override;
    std::int32_t encodeFrame(PixelBuffer frame, MediaTime presentationTime, bool forceKeyFrame,
                             OutputHandler handler) override;
    void invalidate() override;

private:
    std::int32_t setBeforePreparation(CompressionProperty key, const PropertyValue& value);

    FourCharCode codec_;
    EncoderConfiguration configuration_;
    double keyframeInterval_ = 0;
    bool prepared_ = false;
    bool invalidated_ = false;
    std::int32_t preparation_ = CompressionStatus::ok;
    std::shared_ptr<EncodingWorker> worker_;
    std::thread thread_;
};

}  // namespace amberglade

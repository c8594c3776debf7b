#pragma once

#include "amberglade/desktop/ScreenCapturer.h"

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

namespace amberglade::testing {

// Another capture (usually the real one) passed through unchanged, with each frame shown to
// `saw` first, on the capture's queue, before the owner's handler gets it. For tests and
// benchmarks that watch what the capture hands over.
class ForwardingCapture : public desktop::ScreenCapturer {
public:
    explicit ForwardingCapture(std::shared_ptr<desktop::ScreenCapturer> capture) : capture_(std::move(capture)) {}

    void setFrameHandler(FrameHandler handler) override {
        capture_->setFrameHandler(
            [this, handler = std::move(handler)](const PixelBuffer& frame, std::uint64_t captureTime) {
                saw(frame, captureTime);
                handler(frame, captureTime);
            });
    }
    void setStopHandler(StopHandler handler) override { capture_->setStopHandler(std::move(handler)); }
    void start(std::uint32_t displayID, StreamSize size, int frameRate, bool capturesAudio, bool fullColor) override {
        capture_->start(displayID, size, frameRate, capturesAudio, fullColor);
    }
    void switchDisplay(std::uint32_t displayID, StreamSize size, int frameRate, bool fullColor) override {
        capture_->switchDisplay(displayID, size, frameRate, fullColor);
    }
    void setExcludedWindows(const std::set<std::uint32_t>& windowIDs) override {
        capture_->setExcludedWindows(windowIDs);
    }
    void setCapturesAudio(bool capturesAudio) override { capture_->setCapturesAudio(capturesAudio); }
    void stop() override { capture_->stop(); }
    void readyForNextFrame() override { capture_->readyForNextFrame(); }

protected:
    // The forwarding capture must outlive the frames its capture hands over.
    virtual void saw(const PixelBuffer& frame, std::uint64_t captureTime) = 0;

private:
    const std::shared_ptr<desktop::ScreenCapturer> capture_;
};

}  // namespace amberglade::testing

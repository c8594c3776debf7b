#pragma once

#include "amberglade/core/Clock.h"
#include "amberglade/desktop/ScreenCapturer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace amberglade::bench {

// The real capture, noting when each frame reached its handler (on the pipeline's queue), so the
// time from the grab's timestamp to the pipeline taking the frame (the grab itself and the hop to
// the queue) is told apart from the time the frame then waits for the encoder. Frames are told
// apart by their capture time. `handedAt` may be called from any thread; the rest as the capture's.
class TimedCapture final : public desktop::ScreenCapturer {
public:
    explicit TimedCapture(std::shared_ptr<desktop::ScreenCapturer> capture) : capture_(std::move(capture)) {}

    void setFrameHandler(FrameHandler handler) override {
        capture_->setFrameHandler([this, handler = std::move(handler)](const PixelBuffer& frame, std::uint64_t captureTime) {
            {
                const std::lock_guard lock(mutex_);
                handedAt_[captureTime] = uptimeNanoseconds();
            }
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
    void setExcludedWindows(const std::set<std::uint32_t>& windowIDs) override { capture_->setExcludedWindows(windowIDs); }
    void setCapturesAudio(bool capturesAudio) override { capture_->setCapturesAudio(capturesAudio); }
    void stop() override { capture_->stop(); }

    // Uptime (ns) at which the frame captured at `captureTime` reached the handler.
    std::optional<std::uint64_t> handedAt(std::uint64_t captureTime) const {
        const std::lock_guard lock(mutex_);
        const auto found = handedAt_.find(captureTime);
        if (found == handedAt_.end()) return std::nullopt;
        return found->second;
    }

private:
    const std::shared_ptr<desktop::ScreenCapturer> capture_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::uint64_t> handedAt_;
};

}  // namespace amberglade::bench

#pragma once

#include "ForwardingCapture.h"

#include "amberglade/core/Clock.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace amberglade::bench {

// The real capture, noting when each frame reached its handler (on the pipeline's queue), so the
// time from the grab's timestamp to the pipeline taking the frame (the grab itself and the hop to
// the queue) is told apart from the time the frame then waits for the encoder, and counting the
// frames (each one a grab). Frames are told apart by their capture time. `handedAt` and `grabs`
// may be called from any thread; the rest as the capture's.
class TimedCapture final : public testing::ForwardingCapture {
public:
    using ForwardingCapture::ForwardingCapture;

    // Uptime (ns) at which the frame captured at `captureTime` reached the handler.
    std::optional<std::uint64_t> handedAt(std::uint64_t captureTime) const {
        const std::lock_guard lock(mutex_);
        const auto found = handedAt_.find(captureTime);
        if (found == handedAt_.end()) return std::nullopt;
        return found->second;
    }

    std::uint64_t grabs() const {
        const std::lock_guard lock(mutex_);
        return grabs_;
    }

private:
    void saw(const PixelBuffer&, std::uint64_t captureTime) override {
        const std::lock_guard lock(mutex_);
        handedAt_[captureTime] = uptimeNanoseconds();
        ++grabs_;
    }

    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::uint64_t> handedAt_;
    std::uint64_t grabs_ = 0;
};

}  // namespace amberglade::bench

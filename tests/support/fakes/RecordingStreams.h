#pragma once

#include "amberglade/session/StreamControl.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

// Records the Viewer's stream requests as text, one line per call, and keeps what it was given.
class RecordingStreams final : public session::StreamControl {
public:
    explicit RecordingStreams(std::shared_ptr<std::vector<std::string>> calls, std::shared_ptr<std::mutex> mutex)
        : calls_(std::move(calls)), mutex_(std::move(mutex)) {}
    void selectDisplay(std::uint32_t displayID) override {
        note("selectDisplay " + std::to_string(displayID));
        streaming_ = displayID;
    }
    std::optional<std::uint32_t> streamingDisplayID() const override { return streaming_; }
    void resumed() override { note("resumed"); }
    void setViewerFrameRate(int framesPerSecond) override { note("frameRate " + std::to_string(framesPerSecond)); }
    void stop() override { note("stop"); }

private:
    void note(std::string call);
    std::shared_ptr<std::vector<std::string>> calls_;
    std::shared_ptr<std::mutex> mutex_;
    std::optional<std::uint32_t> streaming_;
};

}  // namespace amberglade::testing

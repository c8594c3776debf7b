#pragma once

#include "amberglade/core/SerialQueue.h"
#include "amberglade/session/StreamPipeline.h"
#include "amberglade/session/VideoEncoder.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace amberglade::testing {

// Stands in for the session: keeps every message sent and answers the pending counts the test sets.
class RecordingOutlet {
public:
    StreamPipeline::Outlet outlet();

    void setPending(StreamKind kind, std::int64_t count);
    std::vector<Message> messages() const;
    // Called with every message as it is sent, on the sender's thread.
    void onSend(std::function<void(const Message&)> observer);
    // Waits until `wanted` holds for the messages sent so far; false after `timeout`.
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& wanted,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

    template <class Payload>
    std::vector<Payload> all() const {
        std::vector<Payload> found;
        for (const Message& message : messages()) {
            if (const auto* payload = std::get_if<Payload>(&message)) found.push_back(*payload);
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    std::map<StreamKind, std::int64_t> pending_;
    std::function<void(const Message&)> observer_;
};

// Real libx264/libx265 sessions whose outputs wait, on the encoder's thread, until the test lets
// them through; so a test decides when the encoder is busy and when it finishes.
class EncoderGate : public std::enable_shared_from_this<EncoderGate> {
public:
    // Outputs pass as they come (the default) or wait for `release`.
    void hold();
    void open();
    void release(std::size_t count = 1);
    // True once `count` outputs have been handed over in all, each one's hop to the pipeline queued.
    bool waitForOutputs(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::size_t outputs() const;

    // The next submitted frame is refused with `status` instead of being encoded.
    void refuseNext(std::int32_t status);
    // Whether each submitted frame was forced to be a keyframe, in order.
    std::vector<bool> forcedKeyframes() const;

    VideoEncoder::SessionMaker sessionMaker();

private:
    class Session;

    // Blocks the encoder's thread until this output may pass.
    void awaitTurn(const std::shared_ptr<bool>& invalidated);
    void handedOver();
    void invalidate(const std::shared_ptr<bool>& invalidated);
    std::optional<std::int32_t> submit(bool forceKeyframe);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool isOpen_ = true;
    std::size_t released_ = 0;
    std::size_t passed_ = 0;
    std::size_t handedOver_ = 0;
    std::optional<std::int32_t> refusal_;
    std::vector<bool> forced_;
};

// Makes the pipeline's encoders on the gate, keeping the settings of each, and fails when told.
class EncoderRecorder {
public:
    explicit EncoderRecorder(std::shared_ptr<EncoderGate> gate) : gate_(std::move(gate)) {}

    StreamPipeline::EncoderFactory factory();
    std::vector<VideoEncoder::Settings> made() const;
    void failNext() { failNext_ = true; }

private:
    std::shared_ptr<EncoderGate> gate_;
    mutable std::mutex mutex_;
    std::vector<VideoEncoder::Settings> made_;
    bool failNext_ = false;
};

// The capture as the pipeline drives it, with frames and stops handed in by the test.
class FakeCapture {
public:
    struct Call {
        std::string operation;  // "start", "switchDisplay", "setCapturesAudio", "setExcludedWindows" or "stop"
        std::uint32_t displayID;
        StreamSize size;
        int frameRate;
        bool fullColor;
        bool capturesAudio = false;
        std::set<std::uint32_t> windowIDs;
    };

    StreamPipeline::CaptureControl control();

    // Runs the pipeline's frame handler on its queue, as the capture does, and waits for it.
    void deliver(SerialQueue& queue, const PixelBuffer& frame, std::uint64_t captureTime);
    void stop(SerialQueue& queue, std::exception_ptr error, bool byUser);

    std::vector<Call> calls() const;
    // Runs inside the next moves of the capture, on the caller's thread, before they succeed or fail.
    void whileSwitching(std::function<void()> action) { whileSwitching_ = std::move(action); }
    // Runs inside the next starts of the capture, on the caller's thread, before they succeed or fail.
    void whileStarting(std::function<void()> action) { whileStarting_ = std::move(action); }
    void failSwitches(std::exception_ptr error) { switchFailure_ = std::move(error); }
    void failStarts(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        startFailure_ = std::move(error);
    }
    void failExclusions(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        exclusionFailure_ = std::move(error);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    ScreenCapture::FrameHandler onFrame_;
    ScreenCapture::StopHandler onStop_;
    std::function<void()> whileSwitching_;
    std::function<void()> whileStarting_;
    std::exception_ptr switchFailure_;
    std::exception_ptr startFailure_;
    std::exception_ptr exclusionFailure_;
};

}  // namespace amberglade::testing

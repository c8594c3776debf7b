#pragma once

#include "TimedCapture.h"
#include "TimedEncoder.h"

#include "amberglade/core/SerialQueue.h"
#include "amberglade/session/StreamPipeline.h"
#include "amberglade/transport/MessageListener.h"
#include "amberglade/transport/MessageSession.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::bench {

// One display streamed as the host streams it, to a Viewer in the same process: a host listener on
// a loopback port, a Viewer's session dialing it and greeting it (so the host opens its media
// streams), and the host's stream pipeline with its real capture and encoder sending on the host's
// session, put together as `StreamPipeline::make` does, the capture and the
// encoder timed (`TimedCapture`, `TimedEncoder`). The Viewer acknowledges every primary frame the moment it arrives, as a Viewer does, and
// the host's session hands acknowledgements to the pipeline, as the viewer session does.
//
// Host and Viewer run on runtimes of their own; the pipeline on the host's. Made, started and
// destroyed on one thread, which must not be one of theirs. The accessors may be called from any thread.
class LoopbackStream {
public:
    struct Arrival {
        std::uint64_t arrivedAt;    // uptime, ns
        std::uint64_t captureTime;  // uptime, ns, as the frame carries it
        std::size_t bytes;
        bool isKeyframe;
    };

    // What the Viewer heard from the host besides frames.
    struct Reports {
        std::uint64_t droppedForNetwork = 0;
        std::uint64_t droppedWhileEncoding = 0;
        std::uint64_t configurations = 0;
    };

    LoopbackStream();
    ~LoopbackStream();
    LoopbackStream(const LoopbackStream&) = delete;
    LoopbackStream& operator=(const LoopbackStream&) = delete;

    // Connects the Viewer; false, with the reason in `whyNot`, when the session does not come up.
    bool connect(std::string& whyNot);
    // Starts streaming the display. Throws what the pipeline throws.
    void startStreaming(session::StreamPipeline::Setup setup);
    // Whether the pipeline streams in full colour (it falls back when no such encoder exists).
    bool isFullColor() const;

    std::vector<Arrival> arrivals() const;
    std::size_t arrivalCount() const;
    Reports reports() const;
    // The frames the capture grabbed and handed to the pipeline so far.
    std::uint64_t grabs() const;
    // When the frame captured at `captureTime` reached the pipeline.
    std::optional<std::uint64_t> handedAt(std::uint64_t captureTime) const;
    // When the encoder took the frame captured at `captureTime` and gave it back.
    std::optional<TimedEncoder::Times> encoderTimes(std::uint64_t captureTime) const;
    // Waits up to `seconds` until `count` frames arrived.
    bool waitForFrames(std::size_t count, double seconds) const;

private:
    void hostEvent(const transport::MessageSession::Event& event);
    void viewerEvent(const transport::MessageSession::Event& event);

    Runtime hostRuntime_{Runtime::Options{4, nullptr}};
    Runtime viewerRuntime_{Runtime::Options{2, nullptr}};
    SerialQueue hostQueue_{"com.brel.amberglade.bench.host", hostRuntime_};
    SerialQueue viewerQueue_{"com.brel.amberglade.bench.viewer", viewerRuntime_};

    std::shared_ptr<transport::MessageListener> listener_;
    std::shared_ptr<transport::MessageSession> host_;
    std::shared_ptr<transport::MessageSession> viewer_;
    std::shared_ptr<TimedCapture> capture_;
    std::shared_ptr<session::StreamPipeline> pipeline_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<std::uint16_t> port_;
    std::optional<std::string> failure_;
    bool viewerReady_ = false;
    bool hostReady_ = false;
    std::weak_ptr<session::StreamPipeline> acknowledged_;
    std::vector<std::shared_ptr<TimedEncoder>> encoders_;
    std::vector<Arrival> arrivals_;
    Reports reports_;
};

}  // namespace amberglade::bench

#pragma once

#include "amberglade/audio/PcmBuffer.h"
#include "amberglade/core/SerialQueue.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace amberglade::desktop {

// Records what the computer plays, as wire PCM (Float32, non-interleaved, 48 kHz, stereo), each
// buffer stamped with the uptime in nanoseconds at which its first frame was played, on the
// capture's own audio queue. The screen capture records its sound through one; tests hand in
// captures of their own.
class SoundCapturer {
public:
    struct CaptureError : std::exception {
        enum class Kind {
            noSoundServer,  // no sound server could be reached
            streamFailed,   // the server refused the recording, or ended it or the connection later
        };

        CaptureError(Kind kind, std::string detail);
        const char* what() const noexcept override { return message_.c_str(); }

        Kind kind;
        std::string detail;  // the sound server's own words

    private:
        std::string message_;
    };

    using AudioHandler = std::function<void(const PcmBuffer& buffer, std::uint64_t captureTime)>;
    using StopHandler = std::function<void(const CaptureError& error)>;
    // Given no error once the recording runs (or when it was stopped while starting).
    using StartCompletion = std::function<void(std::optional<CaptureError> error)>;

    static constexpr const char* queueLabel = "com.brel.amberglade.host.capture.audio";

    virtual ~SoundCapturer() = default;

    // Where the sound, the stops and the start completions are delivered.
    virtual SerialQueue& queue() = 0;
    // Starts recording, replacing a recording already running. Returns at once; `completion` tells
    // how it went. Callable from any thread.
    virtual void start(StartCompletion completion) = 0;
    // Ends the recording; once it returns no sound is handed over, not even sound already queued,
    // and none is being handed over. Callable from any thread, including `queue()`.
    virtual void stop() = 0;
};

// Makes the sound capture of a screen capture: `onAudio`, `onStop` (a recording that ended
// without `stop()` being asked) and every start completion are called on the capture's `queue()`.
using SoundCapturerFactory = std::function<std::unique_ptr<SoundCapturer>(
    SoundCapturer::AudioHandler onAudio, SoundCapturer::StopHandler onStop, Runtime& runtime)>;

// The monitor of the sound server's default output (`SystemSoundCapture`).
std::unique_ptr<SoundCapturer> makeSystemSoundCapturer(SoundCapturer::AudioHandler onAudio,
                                                       SoundCapturer::StopHandler onStop,
                                                       Runtime& runtime = Runtime::shared());

}  // namespace amberglade::desktop

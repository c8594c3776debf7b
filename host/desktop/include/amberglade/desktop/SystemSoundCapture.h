#pragma once

#include "amberglade/audio/PcmBuffer.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/desktop/SoundCapturer.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace amberglade::desktop {

class PulseRecording;

// Records what the computer plays: the monitor of the sound server's default output, following
// the default output when the user switches it. Sound arrives as wire PCM (Float32,
// non-interleaved, 48 kHz, stereo), each buffer stamped with the uptime in nanoseconds at which
// its first frame was played, on the capture's own audio queue. The host itself plays no sound,
// so the recording holds only other programs' sound.
class SystemSoundCapture final : public SoundCapturer {
public:
    // `onAudio`, `onStop` and every start completion are called on `queue()`. `onStop` tells of a
    // recording that ended without `stop()` being asked.
    SystemSoundCapture(AudioHandler onAudio, StopHandler onStop, Runtime& runtime = Runtime::shared());
    ~SystemSoundCapture() override;
    SystemSoundCapture(const SystemSoundCapture&) = delete;
    SystemSoundCapture& operator=(const SystemSoundCapture&) = delete;

    SerialQueue& queue() override { return queue_; }

    // Connects to the sound server and starts recording, replacing a recording already running.
    // Returns at once; `completion` tells how it went. Callable from any thread.
    void start(StartCompletion completion) override;
    // Ends the recording; once it returns no sound is handed over, not even sound already queued,
    // and none is being handed over. Callable from any thread, including `queue()`.
    void stop() override;

private:
    struct Delivery;

    // The delivery it ended, if one ran.
    std::shared_ptr<Delivery> stopLocked();

    SerialQueue queue_;
    std::shared_ptr<const AudioHandler> onAudio_;
    std::shared_ptr<const StopHandler> onStop_;
    std::mutex mutex_;  // guards the two below: start and stop may come from any thread
    std::shared_ptr<Delivery> delivery_;
    std::unique_ptr<PulseRecording> recording_;
};

}  // namespace amberglade::desktop

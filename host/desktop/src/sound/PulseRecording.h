#pragma once

#include "amberglade/audio/AudioWire.h"
#include "amberglade/audio/PcmBuffer.h"
#include "amberglade/desktop/SystemSoundCapture.h"
#include "sound/CaptureClock.h"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <string>

namespace amberglade::desktop {

// One recording of the default output's monitor over the PulseAudio client API, run by a threaded
// mainloop of its own. The listener is called on the mainloop's thread and must only hand work on.
class PulseRecording {
public:
    struct Listener {
        std::function<void()> started;
        // Said at most once, before or after `started`; nothing follows it.
        std::function<void(SystemSoundCapture::CaptureError)> failed;
        std::function<void(PcmBuffer buffer, std::uint64_t captureTime)> sound;
    };

    // Begins connecting at once. Throws `SystemSoundCapture::CaptureError` when the mainloop
    // cannot run.
    explicit PulseRecording(Listener listener);
    // Disconnects and waits for the mainloop's thread; the listener is not called after it.
    ~PulseRecording();
    PulseRecording(const PulseRecording&) = delete;
    PulseRecording& operator=(const PulseRecording&) = delete;

private:
    static void contextStateChanged(pa_context* context, void* self);
    static void serverEvent(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* self);
    static void serverInfoArrived(pa_context* context, const pa_server_info* info, void* self);
    static void sinkInfoArrived(pa_context* context, const pa_sink_info* info, int last, void* self);
    static void streamStateChanged(pa_stream* stream, void* self);
    static void streamReadable(pa_stream* stream, std::size_t bytes, void* self);

    void lookUpDefaultOutput();
    void recordFrom(const std::string& monitor);
    void readAvailable();
    void deliver(const void* data, std::size_t bytes);
    std::uint64_t estimatedFirstFrameTime(std::uint32_t frames);
    void fail(SystemSoundCapture::CaptureError::Kind kind, const char* detail);

    Listener listener_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::string monitor_;        // the source recorded, or being moved to
    bool monitorFound_ = false;  // the last default-output lookup named a monitor
    bool started_ = false;
    bool failed_ = false;
    CaptureClock clock_{AudioWire::sampleRate};
};

}  // namespace amberglade::desktop

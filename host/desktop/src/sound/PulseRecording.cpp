/*
 * Records what the default output is playing, through its PulseAudio monitor source, and hands it
 * on as dated buffers with one plane per channel. Once the context is ready, asynchronous answers
 * lead from the server's default sink to its monitor and on to a stream; server change events run
 * the same lookup again, to move the running stream. PulseAudio's callbacks run on the mainloop's
 * thread with its lock held, so the fields have no mutex, and the constructor and destructor take
 * that lock themselves. Success is reported once, when the stream becomes ready, and failure once,
 * after which no sound is delivered.
 */
#include "sound/PulseRecording.h"

#include "amberglade/audio/AudioWire.h"
#include "amberglade/core/Clock.h"

#include <cstring>

namespace amberglade::desktop {

namespace {

using Kind = SystemSoundCapture::CaptureError::Kind;

constexpr std::uint32_t bytesPerFrame = AudioWire::channels * sizeof(float);
constexpr std::uint64_t nanosecondsPerSecond = 1'000'000'000;
// Short fragments keep the sound close to the picture; the encoder regroups them into packets.
constexpr pa_usec_t fragmentDuration = 10'000;

// The server converts to this format, so samples arrive as native floats and need only be split by
// channel.
const pa_sample_spec wireSpec{PA_SAMPLE_FLOAT32NE, AudioWire::sampleRate, AudioWire::channels};

}  // namespace

PulseRecording::PulseRecording(Listener listener) : listener_(std::move(listener)) {
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr) throw SystemSoundCapture::CaptureError(Kind::noSoundServer, "no PulseAudio mainloop");
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        // The destructor does not run when a constructor throws, so the mainloop is freed by hand.
        pa_threaded_mainloop_free(mainloop_);
        throw SystemSoundCapture::CaptureError(Kind::noSoundServer, "PulseAudio mainloop did not start");
    }

    // The mainloop's thread is already running, so the context may only be touched under the lock.
    // From here on failures go to the listener instead of being thrown.
    pa_threaded_mainloop_lock(mainloop_);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Amberglade Host");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.brel.amberglade.host");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), "Amberglade Host", properties);
    pa_proplist_free(properties);
    if (context_ == nullptr) {
        fail(Kind::noSoundServer, "no PulseAudio context");
    } else {
        // Set before connecting, so that no state change is missed.
        pa_context_set_state_callback(context_, &PulseRecording::contextStateChanged, this);
        // Starting a sound server is the desktop's business, not the host's.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            fail(Kind::noSoundServer, pa_strerror(pa_context_errno(context_)));
        }
    }
    pa_threaded_mainloop_unlock(mainloop_);
}

PulseRecording::~PulseRecording() {
    pa_threaded_mainloop_lock(mainloop_);
    if (stream_ != nullptr) {
        // The callbacks go first: disconnecting changes the state to terminated, which would
        // otherwise be reported as a failure.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    // Stopping joins the mainloop's thread, which needs the lock to finish; holding it here would
    // deadlock.
    pa_threaded_mainloop_unlock(mainloop_);
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

void PulseRecording::contextStateChanged(pa_context* context, void* self) {
    auto* recording = static_cast<PulseRecording*>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        // Subscribing comes before the first lookup, so a change of default output in between
        // still brings an event.
        pa_context_set_subscribe_callback(context, &PulseRecording::serverEvent, recording);
        pa_operation_unref(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
        recording->lookUpDefaultOutput();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // The same loss of connection means "no server" before the stream has ever been ready and
        // "recording ended" afterwards.
        recording->fail(recording->started_ ? Kind::streamFailed : Kind::noSoundServer,
                        pa_strerror(pa_context_errno(context)));
        break;
    default: break;
    }
}

// The default output changed, or something else about the server: look again.
void PulseRecording::serverEvent(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self) {
    // The other bits of the event tell the kind of change, so the facility is masked out before
    // comparing.
    if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
        static_cast<PulseRecording*>(self)->lookUpDefaultOutput();
    }
}

void PulseRecording::lookUpDefaultOutput() {
    pa_operation* operation = pa_context_get_server_info(context_, &PulseRecording::serverInfoArrived, this);
    if (operation == nullptr) {
        fail(Kind::streamFailed, pa_strerror(pa_context_errno(context_)));
        return;
    }
    // This gives up only our reference; the request goes on and its callback still comes.
    pa_operation_unref(operation);
}

void PulseRecording::serverInfoArrived(pa_context* context, const pa_server_info* info, void* self) {
    auto* recording = static_cast<PulseRecording*>(self);
    if (info == nullptr || info->default_sink_name == nullptr) {
        // A running stream stays where it is when no default is named; only a recording that has
        // nothing to record fails.
        if (recording->stream_ == nullptr) recording->fail(Kind::streamFailed, "no default output");
        return;
    }
    // Cleared before asking, so that the closing call of sinkInfoArrived can tell whether a
    // monitor was named.
    recording->monitorFound_ = false;
    pa_operation* operation =
        pa_context_get_sink_info_by_name(context, info->default_sink_name, &PulseRecording::sinkInfoArrived, self);
    if (operation == nullptr) {
        recording->fail(Kind::streamFailed, pa_strerror(pa_context_errno(context)));
        return;
    }
    pa_operation_unref(operation);
}

void PulseRecording::sinkInfoArrived(pa_context*, const pa_sink_info* info, int last, void* self) {
    auto* recording = static_cast<PulseRecording*>(self);
    // The callback comes once per sink with `last` at zero, then once more with it nonzero and no
    // usable `info`, so this test must precede any use of `info`.
    if (last != 0) {
        // The default output vanished between the two questions; the next change event asks again.
        if (!recording->monitorFound_ && recording->stream_ == nullptr) {
            recording->fail(Kind::streamFailed, "default output not found");
        }
        return;
    }
    if (info->monitor_source_name == nullptr) return;
    recording->monitorFound_ = true;
    // Copied because the server's strings live only as long as this callback.
    const std::string monitor = info->monitor_source_name;
    if (recording->stream_ == nullptr) {
        recording->recordFrom(monitor);
    } else if (monitor != recording->monitor_ && pa_stream_get_state(recording->stream_) == PA_STREAM_READY) {
        // Noted at once, so that further lookups with the same answer do not request the move
        // again.
        recording->monitor_ = monitor;
        pa_operation* move = pa_context_move_source_output_by_name(
            recording->context_, pa_stream_get_index(recording->stream_), monitor.c_str(), nullptr, nullptr);
        if (move != nullptr) pa_operation_unref(move);
    }
}

void PulseRecording::recordFrom(const std::string& monitor) {
    pa_channel_map stereo;
    pa_channel_map_init_stereo(&stereo);
    // The map must have as many channels as wireSpec, or no stream is made.
    stream_ = pa_stream_new(context_, "System sound", &wireSpec, &stereo);
    if (stream_ == nullptr) {
        fail(Kind::streamFailed, pa_strerror(pa_context_errno(context_)));
        return;
    }
    monitor_ = monitor;
    pa_stream_set_state_callback(stream_, &PulseRecording::streamStateChanged, this);
    pa_stream_set_read_callback(stream_, &PulseRecording::streamReadable, this);

    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);  // every field: the server's choice
    // Ten milliseconds in bytes: at 48,000 Hz in stereo, for example, 480 frames of 8 bytes, or
    // 3840.
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentDuration, &wireSpec));
    // Timing updates let each buffer be dated by the age of its first frame without a round trip.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream_, monitor.c_str(), &attributes, flags) < 0) {
        // `stream_` stays set here, so later lookups open no second stream and the destructor
        // releases this one.
        fail(Kind::streamFailed, pa_strerror(pa_context_errno(context_)));
    }
}

void PulseRecording::streamStateChanged(pa_stream* stream, void* self) {
    auto* recording = static_cast<PulseRecording*>(self);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        // A failure is the last word to the listener, so a stream that becomes ready after one is
        // not announced.
        if (!recording->started_ && !recording->failed_) {
            recording->started_ = true;
            recording->listener_.started();
        }
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        recording->fail(Kind::streamFailed, pa_strerror(pa_context_errno(recording->context_)));
        break;
    default: break;
    }
}

void PulseRecording::streamReadable(pa_stream*, std::size_t, void* self) {
    static_cast<PulseRecording*>(self)->readAvailable();
}

void PulseRecording::readAvailable() {
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // One callback may stand for several fragments, so reading goes on until none is left. An
        // empty buffer has nothing to drop, hence the return before the drop.
        if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
        // No data with a length is a hole in the recording: nothing to hand over, but time passed.
        if (data == nullptr) {
            clock_.skip(static_cast<std::uint32_t>(bytes / bytesPerFrame));
        } else if (!failed_) {
            deliver(data, bytes);
        }
        // Holes and fragments ignored after a failure are dropped too; otherwise peek would return
        // the same one forever.
        pa_stream_drop(stream_);
    }
}

void PulseRecording::deliver(const void* data, std::size_t bytes) {
    const auto frames = static_cast<std::uint32_t>(bytes / bytesPerFrame);
    if (frames == 0) return;
    // Dated before the buffer is made, so the clock hears of these frames even if that fails.
    const std::uint64_t captureTime = clock_.date(estimatedFirstFrameTime(frames), frames);
    auto buffer = PcmBuffer::make(*AudioWire::pcm(AudioWire::sampleRate, AudioWire::channels), frames);
    if (!buffer) return;

    // The server hands over interleaved frames; the wire keeps one plane per channel.
    const auto* samples = static_cast<const std::uint8_t*>(data);
    float* left = buffer->floatChannelData(0);
    float* right = buffer->floatChannelData(1);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        // With 8-byte frames, frame 3 has its left sample at byte 24 and its right one at byte 28.
        std::memcpy(&left[frame], samples + std::size_t{frame} * bytesPerFrame, sizeof(float));
        std::memcpy(&right[frame], samples + std::size_t{frame} * bytesPerFrame + sizeof(float), sizeof(float));
    }
    buffer->setFrameLength(frames);
    listener_.sound(std::move(*buffer), captureTime);
}

// The stream's latency is the age of the oldest frame not yet read, the first of this buffer.
// Until the first timing update arrives, the buffer's own length is the best lower bound.
std::uint64_t PulseRecording::estimatedFirstFrameTime(std::uint32_t frames) {
    const std::uint64_t now = uptimeNanoseconds();
    pa_usec_t latency = 0;
    int negative = 0;
    // 480 frames at 48,000 Hz give 10,000,000 ns. The 64-bit product cannot overflow for any
    // 32-bit frame count.
    std::uint64_t age = std::uint64_t{frames} * nanosecondsPerSecond / AudioWire::sampleRate;
    // Latency comes in microseconds. A negative one would date the frame in the future, so it
    // counts as no age.
    if (pa_stream_get_latency(stream_, &latency, &negative) == 0) age = negative ? 0 : latency * 1'000;
    // The subtraction is unsigned and would wrap if the age exceeded the uptime.
    return now > age ? now - age : 0;
}

void PulseRecording::fail(Kind kind, const char* detail) {
    // One cause can surface in several places, such as a failed call and a state callback; only
    // the first report gets through.
    if (failed_) return;
    failed_ = true;
    listener_.failed(SystemSoundCapture::CaptureError(kind, detail != nullptr ? detail : ""));
}

}  // namespace amberglade::desktop

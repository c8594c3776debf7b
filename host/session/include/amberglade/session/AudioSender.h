#pragma once

#include "amberglade/audio/AudioEncoder.h"
#include "amberglade/audio/PcmBuffer.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/transport/MessageOutlet.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace amberglade::session {

// Carries the computer's sound to one Viewer: captured PCM is encoded to Opus and sent as
// `audioFrame` messages, each encoder's `audioConfiguration` first. Packets are dropped, never
// queued, while the audio stream is backed up.
class AudioSender : public std::enable_shared_from_this<AudioSender> {
public:
    // More sends than this in flight on the audio stream drop the next packet.
    static constexpr std::int64_t mostAudioSendsInFlight = 24;
    static constexpr std::int32_t bitRate = 128'000;

    using EncoderFactory = std::function<std::unique_ptr<AudioEncoder>()>;

    // Sends to `outlet` from a queue of its own; `makeEncoder` empty: Opus at `bitRate`.
    static std::shared_ptr<AudioSender> make(std::shared_ptr<transport::MessageOutlet> outlet,
                                             Runtime& runtime = Runtime::shared(), EncoderFactory makeEncoder = {});

    // Any queue.
    void setEnabled(bool enabled);
    // On the capture's sound queue: one captured buffer and the capture time of its first frame.
    void submit(const PcmBuffer& buffer, std::uint64_t captureTime);

    SerialQueue& queue() { return queue_; }

private:
    AudioSender(std::shared_ptr<transport::MessageOutlet> outlet, Runtime& runtime, EncoderFactory makeEncoder);
    void encodeAndSend(const PcmBuffer& buffer, std::uint64_t captureTime);

    const std::shared_ptr<transport::MessageOutlet> outlet_;
    EncoderFactory makeEncoder_;
    SerialQueue queue_;
    // Touched only on `queue_`.
    bool isEnabled_ = false;
    std::unique_ptr<AudioEncoder> encoder_;
    std::uint64_t sequence_ = 0;
};

}  // namespace amberglade::session

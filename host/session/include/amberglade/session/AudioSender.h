#pragma once

#include "amberglade/audio/AudioEncoder.h"
#include "amberglade/audio/PcmBuffer.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/protocol/Message.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace amberglade {

class MessageSession;

// Carries the computer's sound to one Viewer: captured PCM is encoded to Opus and sent as
// `audioFrame` messages, each encoder's `audioConfiguration` first. Packets are dropped, never
// queued, while the audio stream is backed up.
class AudioSender : public std::enable_shared_from_this<AudioSender> {
public:
    // More sends than this in flight on the audio stream drop the next packet.
    static constexpr std::int64_t mostAudioSendsInFlight = 24;
    static constexpr std::int32_t bitRate = 128'000;

    // Where the messages go: the session's send and its audio stream's count of sends in flight.
    struct Outlet {
        std::function<void(const Message&)> send;
        std::function<std::int64_t()> pendingAudioCount;
    };
    using EncoderFactory = std::function<std::unique_ptr<AudioEncoder>()>;

    static std::shared_ptr<AudioSender> make(std::shared_ptr<MessageSession> connection);
    static std::shared_ptr<AudioSender> make(Outlet outlet, Runtime& runtime = Runtime::shared(),
                                             EncoderFactory makeEncoder = {});

    // Any queue.
    void setEnabled(bool enabled);
    // On the capture's sound queue: one captured buffer and the capture time of its first frame.
    void submit(const PcmBuffer& buffer, std::uint64_t captureTime);

    SerialQueue& queue() { return queue_; }

private:
    AudioSender(Outlet outlet, Runtime& runtime, EncoderFactory makeEncoder);
    void encodeAndSend(const PcmBuffer& buffer, std::uint64_t captureTime);

    Outlet outlet_;
    EncoderFactory makeEncoder_;
    SerialQueue queue_;
    // Touched only on `queue_`.
    bool isEnabled_ = false;
    std::unique_ptr<AudioEncoder> encoder_;
    std::uint64_t sequence_ = 0;
};

}  // namespace amberglade

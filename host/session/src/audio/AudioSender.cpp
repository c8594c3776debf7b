/*
 * Encodes captured sound and sends it as audio messages. The public calls only post work to
 * `queue_`, where the encoder, the enabled flag and the sequence number are used. The encoder is
 * made for the first buffer after enabling, and its configuration goes out before its first
 * packet.
 */
#include "amberglade/session/AudioSender.h"

#include "amberglade/core/Log.h"

namespace amberglade::session {

using transport::MessageOutlet;

std::shared_ptr<AudioSender> AudioSender::make(std::shared_ptr<MessageOutlet> outlet, Runtime& runtime,
                                               EncoderFactory makeEncoder) {
    if (!makeEncoder) makeEncoder = [] { return std::make_unique<AudioEncoder>(bitRate); };
    return std::shared_ptr<AudioSender>(new AudioSender(std::move(outlet), runtime, std::move(makeEncoder)));
}

AudioSender::AudioSender(std::shared_ptr<MessageOutlet> outlet, Runtime& runtime, EncoderFactory makeEncoder)
    : outlet_(std::move(outlet)),
      makeEncoder_(std::move(makeEncoder)),
      queue_("com.brel.amberglade.host.audio", runtime) {}

void AudioSender::setEnabled(bool enabled) {
    // The captured pointer keeps the sender alive until the block has run; `shared_from_this`
    // needs an owning shared pointer, which `make` provides.
    queue_.async([self = shared_from_this(), enabled] {
        self->isEnabled_ = enabled;
        if (!enabled) self->encoder_.reset();
    });
}

void AudioSender::submit(const PcmBuffer& buffer, std::uint64_t captureTime) {
    if (buffer.frameLength() == 0) return;
    queue_.async([self = shared_from_this(), buffer, captureTime] { self->encodeAndSend(buffer, captureTime); });
}

void AudioSender::encodeAndSend(const PcmBuffer& buffer, std::uint64_t captureTime) {
    if (!isEnabled_) return;
    if (!encoder_) {
        try {
            encoder_ = makeEncoder_();
        } catch (const std::exception& error) {
            Log::encoding().error("Sound encoder failed to start: {}", error.what());
            // Later buffers return early instead of retrying the start each time; enabling again
            // allows a new attempt.
            isEnabled_ = false;
            return;
        }
        outlet_->send(encoder_->configuration());
        Log::capture().info("Sending this computer's sound");
    }
    for (auto& packet : encoder_->encode(buffer, captureTime)) {
        // A packet skipped here uses up no sequence number, so the numbers sent have no gaps.
        if (outlet_->pendingAudioCount() > mostAudioSendsInFlight) continue;
        ++sequence_;
        outlet_->send(AudioFrame{sequence_, packet.time, std::move(packet.data)});
    }
}

}  // namespace amberglade::session

/*
 * Turns single Opus packets into float PCM with one plane per channel, using libopus. The
 * constructor checks the stream's configuration and creates the decoder state, decode() uses that
 * state for each packet, and the destructor frees it. Set-up failures throw, while an unusable
 * packet just gives no buffer.
 */
#include "amberglade/audio/AudioDecoder.h"

#include "amberglade/audio/AudioCodecError.h"
#include "amberglade/audio/AudioWire.h"

#include <opus/opus.h>

#include <limits>
#include <vector>

namespace amberglade {

namespace {

[[noreturn]] void unsupported() { throw AudioCodecError(AudioCodecError::Kind::unsupported); }

}  // namespace

AudioDecoder::AudioDecoder(const AudioConfiguration& configuration) : framesPerPacket_(configuration.framesPerPacket) {
    if (configuration.codec != AudioConfiguration::Codec::opus) unsupported();
    if (framesPerPacket_ == 0 || framesPerPacket_ > maximumFramesPerPacket) unsupported();
    auto format = AudioWire::pcm(configuration.sampleRate, configuration.channels);
    if (!format) unsupported();
    format_ = *format;

    // Raw Opus packets carry everything libopus needs, so a set-up cookie has nothing to add.
    int status = OPUS_OK;
    // libopus has the last word on rate and channels; it refuses more than two channels, for
    // example.
    converter_ = opus_decoder_create(static_cast<opus_int32>(configuration.sampleRate),
                                     static_cast<int>(configuration.channels), &status);
    if (converter_ == nullptr || status != OPUS_OK) {
        // The destructor does not run when the constructor throws, so the state is freed here.
        if (converter_ != nullptr) opus_decoder_destroy(converter_);
        unsupported();
    }
}

AudioDecoder::~AudioDecoder() { opus_decoder_destroy(converter_); }

std::optional<PcmBuffer> AudioDecoder::decode(ByteView packet) {
    if (packet.empty() || packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
        return std::nullopt;
    }
    auto output = PcmBuffer::make(format_, framesPerPacket_);
    if (!output) return std::nullopt;

    // libopus writes interleaved samples and refuses a packet longer than the room given.
    std::vector<float> interleaved(std::size_t{framesPerPacket_} * format_.channels);
    // The room is counted in frames per channel, not floats: 960 stereo frames need 1920 floats.
    // The last 0 turns forward error correction off.
    const int frames = opus_decode_float(converter_, packet.data(), static_cast<opus_int32>(packet.size()),
                                         interleaved.data(), static_cast<int>(framesPerPacket_), 0);
    // Negative results are libopus error codes.
    if (frames <= 0) return std::nullopt;

    for (std::uint32_t channel = 0; channel < format_.channels; ++channel) {
        float* samples = output->floatChannelData(channel);
        for (int frame = 0; frame < frames; ++frame) {
            // For stereo, frame 3 of channel 1 sits at 3 * 2 + 1 = 7.
            samples[frame] = interleaved[std::size_t(frame) * format_.channels + channel];
        }
    }
    // A packet may hold fewer frames than the buffer has room for, so only the decoded ones are
    // marked valid.
    output->setFrameLength(static_cast<std::uint32_t>(frames));
    return output;
}

}  // namespace amberglade

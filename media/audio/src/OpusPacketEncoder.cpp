/*
 * Wraps one libopus encoder that turns a full block of planar wire PCM into one packet. make
 * creates the libopus state, the object owns it until destruction, and encode takes a block from
 * its input, interleaves it and compresses it. The state carries over between blocks, so one
 * encoder must serve one continuous stream.
 */
#include "OpusPacketEncoder.h"

#include "amberglade/audio/AudioWire.h"

#include <opus/opus.h>

#include <array>

namespace amberglade {

namespace {
// Room for any packet libopus makes (at most 1,275 bytes per 20 ms frame).
constexpr std::size_t maximumPacketSize = 1'500;
}  // namespace

std::unique_ptr<OpusPacketEncoder> OpusPacketEncoder::make(std::int32_t bitRate) {
    int status = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(static_cast<opus_int32>(AudioWire::sampleRate),
                                               static_cast<int>(AudioWire::channels), OPUS_APPLICATION_AUDIO, &status);
    if (encoder == nullptr || status != OPUS_OK) {
        // No wrapper owns the encoder yet, so a failure has to free it here.
        if (encoder != nullptr) opus_encoder_destroy(encoder);
        return nullptr;
    }
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(static_cast<opus_int32>(bitRate)));
    return std::unique_ptr<OpusPacketEncoder>(new OpusPacketEncoder(encoder));
}

OpusPacketEncoder::~OpusPacketEncoder() { opus_encoder_destroy(encoder_); }

ConverterStatus OpusPacketEncoder::encode(OneShotInput& input, Bytes& packet) {
    // Cleared first, so the early returns below leave no bytes of an earlier packet.
    packet.clear();
    const PcmBuffer* block = input.take();
    if (block == nullptr) return ConverterStatus::inputRanDry;
    // libopus gets only pointers and a frame count, so a wrong layout or a short block must be
    // stopped before the samples are read.
    if (block->format() != AudioWire::pcm(AudioWire::sampleRate, AudioWire::channels) ||
        block->frameLength() != AudioWire::framesPerPacket) {
        return ConverterStatus::error;
    }
    const float* left = block->floatChannelData(0);
    const float* right = block->floatChannelData(1);

    // libopus takes interleaved samples.
    std::array<float, AudioWire::framesPerPacket * AudioWire::channels> interleaved;
    // Frame 3 puts its left sample at index 6 and its right at 7.
    for (std::uint32_t frame = 0; frame < AudioWire::framesPerPacket; ++frame) {
        interleaved[2 * frame] = left[frame];
        interleaved[2 * frame + 1] = right[frame];
    }
    // Sized to the full limit so libopus can write in place, then cut to the length it reports.
    packet.resize(maximumPacketSize);
    const opus_int32 length = opus_encode_float(encoder_, interleaved.data(), AudioWire::framesPerPacket, packet.data(),
                                                static_cast<opus_int32>(packet.size()));
    if (length < 0) {
        packet.clear();
        return ConverterStatus::error;
    }
    packet.resize(static_cast<std::size_t>(length));
    return ConverterStatus::haveData;
}

}  // namespace amberglade

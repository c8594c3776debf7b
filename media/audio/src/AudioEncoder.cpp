/*
 * Cuts PCM of varying length and format into fixed blocks and turns each block into time-stamped
 * Opus packets. Input in another format first goes through convertToWire; the frames then collect
 * in pending_, and encodeFirstPendingBlock moves each full block to block_ and on to the packet
 * encoder. Frames short of a block stay in pending_ for the next call, so pending_, pendingTime_
 * and the resampler's state tie successive calls together, and buffers must come in capture order.
 */
#include "amberglade/audio/AudioEncoder.h"

#include "OpusPacketEncoder.h"
#include "PcmConverter.h"
#include "amberglade/audio/AudioCodecError.h"
#include "amberglade/audio/AudioWire.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace amberglade {

namespace {

constexpr std::uint32_t pendingCapacity = 8 * AudioWire::framesPerPacket;
// Headroom for the frames a resampler releases from its filter on top of the exact ratio.
constexpr std::uint32_t conversionHeadroom = 16;
constexpr std::uint64_t nanosecondsPerSecond = 1'000'000'000;
constexpr std::uint64_t packetDuration = nanosecondsPerSecond * AudioWire::framesPerPacket / AudioWire::sampleRate;

AudioFormat wirePcm() {
    auto format = AudioWire::pcm(AudioWire::sampleRate, AudioWire::channels);
    if (!format) throw AudioCodecError(AudioCodecError::Kind::unsupported);
    return *format;
}

PcmBuffer makeBuffer(const AudioFormat& format, std::uint32_t frameCapacity) {
    auto buffer = PcmBuffer::make(format, frameCapacity);
    if (!buffer) throw AudioCodecError(AudioCodecError::Kind::unsupported);
    return std::move(*buffer);
}

// Throws on null before the constructor can call magicCookie() through the pointer.
std::unique_ptr<AudioPacketEncoder> present(std::unique_ptr<AudioPacketEncoder> encoder) {
    if (!encoder) throw AudioCodecError(AudioCodecError::Kind::unsupported);
    return encoder;
}

AudioConfiguration wireConfiguration(Bytes cookie) {
    return AudioConfiguration{AudioConfiguration::Codec::opus, AudioWire::sampleRate,
                              static_cast<std::uint8_t>(AudioWire::channels), AudioWire::framesPerPacket,
                              std::move(cookie)};
}

// Copies `frames` frames of every plane from `source` at `from` to `target` at `to`.
void copyFrames(const PcmBuffer& source, std::uint32_t from, PcmBuffer& target, std::uint32_t to,
                std::uint32_t frames) {
    for (std::uint32_t channel = 0; channel < AudioWire::channels; ++channel) {
        // memmove rather than memcpy, because encodeFirstPendingBlock shifts pending_ within
        // itself and the two ranges overlap when more than one block remains.
        std::memmove(target.floatChannelData(channel) + to, source.floatChannelData(channel) + from,
                     std::size_t{frames} * sizeof(float));
    }
}

}  // namespace

AudioEncoder::AudioEncoder(std::int32_t bitRate) : AudioEncoder(OpusPacketEncoder::make(bitRate)) {}

// converter_ must be set before configuration_, which reads its cookie, and pcm_ before the two
// buffers, which are laid out by it.
AudioEncoder::AudioEncoder(std::unique_ptr<AudioPacketEncoder> packetEncoder)
    : converter_(present(std::move(packetEncoder))),
      pcm_(wirePcm()),
      configuration_(wireConfiguration(converter_->magicCookie())),
      pending_(makeBuffer(pcm_, pendingCapacity)),
      block_(makeBuffer(pcm_, AudioWire::framesPerPacket)) {}

AudioEncoder::~AudioEncoder() = default;

std::vector<AudioEncoder::Packet> AudioEncoder::encode(const PcmBuffer& buffer, std::uint64_t captureTime) {
    if (buffer.frameLength() == 0) return {};
    std::optional<PcmBuffer> converted;
    if (buffer.format() != pcm_) {
        converted = convertToWire(buffer);
        // A buffer that cannot be converted is dropped whole; frames already pending stay for the
        // next call.
        if (!converted) return {};
    }
    const PcmBuffer& wire = converted ? *converted : buffer;
    const std::uint32_t frames = wire.frameLength();
    if (frames == 0) return {};

    std::vector<Packet> packets;
    std::uint32_t consumed = 0;
    // With half a block pending and two blocks' worth of new frames, two packets' worth of input
    // is encoded and half a block is left pending.
    while (consumed < frames) {
        // A block's time is that of the frame that entered the empty pending buffer first.
        if (pending_.frameLength() == 0) {
            // The offset is counted in wire frames, after any resampling, hence the division by
            // the wire's rate. While frames are pending, captureTime is not used and the time runs
            // on from the earlier block.
            pendingTime_ = captureTime + std::uint64_t{consumed} * nanosecondsPerSecond / AudioWire::sampleRate;
        }
        // Less than one block is pending here, since the inner loop drains full ones, so there is
        // room for at least seven blocks and every pass makes progress.
        const std::uint32_t taken = std::min(frames - consumed, pendingCapacity - pending_.frameLength());
        copyFrames(wire, consumed, pending_, pending_.frameLength(), taken);
        pending_.setFrameLength(pending_.frameLength() + taken);
        while (pending_.frameLength() >= AudioWire::framesPerPacket) encodeFirstPendingBlock(packets);
        consumed += taken;
    }
    return packets;
}

std::optional<PcmBuffer> AudioEncoder::convertToWire(const PcmBuffer& buffer) {
    // The converter is kept while the format stays the same, so its filter carries over from
    // buffer to buffer. A change of format discards it with the frames it still holds.
    if (!inputConverter_ || inputConverter_->format != buffer.format()) {
        // Cleared first, so that a failed make leaves no converter for the old format behind and
        // the next call tries again.
        inputConverter_.reset();
        if (auto converter = PcmConverter::make(buffer.format(), pcm_)) {
            inputConverter_ = InputConverter{buffer.format(), std::move(converter)};
        }
    }
    if (!inputConverter_) return std::nullopt;

    // At half the wire's rate, 480 input frames give 960 wire frames, and 16 of headroom make the
    // capacity 976.
    const double capacity =
        std::ceil(AudioWire::sampleRate / buffer.format().sampleRate * buffer.frameLength()) + conversionHeadroom;
    // Written as a negation so that NaN is refused too; casting a double beyond the 32-bit range
    // would be undefined.
    if (!(capacity <= std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
    auto output = PcmBuffer::make(pcm_, static_cast<std::uint32_t>(capacity));
    if (!output) return std::nullopt;
    if (inputConverter_->converter->convert(buffer, *output) == ConverterStatus::error) return std::nullopt;
    return output;
}

void AudioEncoder::encodeFirstPendingBlock(std::vector<Packet>& packets) {
    // Read before the loop, so every packet from this block carries the time of its first frame.
    const std::uint64_t time = pendingTime_;
    const std::uint32_t remaining = pending_.frameLength() - AudioWire::framesPerPacket;
    copyFrames(pending_, 0, block_, 0, AudioWire::framesPerPacket);
    block_.setFrameLength(AudioWire::framesPerPacket);
    // Closes the gap left by the block just copied out, which keeps the oldest pending frame at
    // index 0.
    copyFrames(pending_, AudioWire::framesPerPacket, pending_, 0, remaining);
    pending_.setFrameLength(remaining);

    OneShotInput input(&block_);
    // Asks until the encoder has nothing more to give. OpusPacketEncoder gives a packet for the
    // block, then inputRanDry with an empty packet once the input has no block left.
    for (;;) {
        Bytes packet;
        const ConverterStatus status = converter_->encode(input, packet);
        if (status == ConverterStatus::error || packet.empty()) break;
        packets.push_back(Packet{std::move(packet), time});
    }
    // Time moves on even when the block gave nothing, so later packets keep their true times.
    pendingTime_ += packetDuration;
}

}  // namespace amberglade

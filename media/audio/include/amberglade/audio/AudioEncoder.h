#pragma once

#include "amberglade/audio/AudioFormat.h"
#include "amberglade/audio/AudioPacketEncoder.h"
#include "amberglade/audio/PcmBuffer.h"
#include "amberglade/core/Bytes.h"
#include "amberglade/protocol/Message.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace amberglade {

class PcmConverter;

// Cuts PCM sound into 20 ms blocks and compresses each into Opus packets stamped with the capture
// time of the block's first frame. Not thread-safe: use each encoder from one queue at a time.
class AudioEncoder {
public:
    struct Packet {
        Bytes data;
        std::uint64_t time = 0;  // capture time in nanoseconds of the uptime clock
        bool operator==(const Packet&) const = default;
    };

    // libopus at `bitRate` bits per second. Throws `AudioCodecError`.
    explicit AudioEncoder(std::int32_t bitRate);
    // Any packet encoder fed with wire PCM blocks. Throws `AudioCodecError`.
    explicit AudioEncoder(std::unique_ptr<AudioPacketEncoder> packetEncoder);
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    const AudioConfiguration& configuration() const { return configuration_; }

    // `buffer` in any PCM format, `captureTime` the time of its first frame. Returns the packets
    // completed by this buffer; a buffer that cannot be used gives none and changes nothing.
    std::vector<Packet> encode(const PcmBuffer& buffer, std::uint64_t captureTime);

private:
    struct InputConverter {
        AudioFormat format;
        std::unique_ptr<PcmConverter> converter;
    };

    // Brings `buffer` into the wire format; none when it cannot be converted.
    std::optional<PcmBuffer> convertToWire(const PcmBuffer& buffer);
    void encodeFirstPendingBlock(std::vector<Packet>& packets);

    std::unique_ptr<AudioPacketEncoder> converter_;
    AudioFormat pcm_;
    AudioConfiguration configuration_;
    std::optional<InputConverter> inputConverter_;  // for the last input format not on the wire
    PcmBuffer pending_;
    std::uint64_t pendingTime_ = 0;
    PcmBuffer block_;  // the block being compressed, made once
};

}  // namespace amberglade

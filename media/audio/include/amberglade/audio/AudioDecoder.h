#pragma once

#include "amberglade/audio/AudioFormat.h"
#include "amberglade/audio/PcmBuffer.h"
#include "amberglade/core/Bytes.h"
#include "amberglade/protocol/Message.h"

#include <cstdint>
#include <optional>

struct OpusDecoder;

namespace amberglade {

// Decodes the Opus packets of one sound stream, each on its own, into Float32 non-interleaved PCM.
// Not thread-safe: use each decoder from one queue at a time.
class AudioDecoder {
public:
    // Packets never hold more than 120 ms, so a stream announcing more frames is refused.
    static constexpr std::uint32_t maximumFramesPerPacket = 5'760;

    // Throws `AudioCodecError` for another codec, an unusable rate or channel count, or a packet
    // size of 0 or above `maximumFramesPerPacket` frames.
    explicit AudioDecoder(const AudioConfiguration& configuration);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    const AudioFormat& format() const { return format_; }

    // None for an empty or unusable packet, or one holding more than the stream's frames per packet.
    std::optional<PcmBuffer> decode(ByteView packet);

private:
    AudioFormat format_;
    std::uint32_t framesPerPacket_;
    OpusDecoder* converter_ = nullptr;
};

}  // namespace amberglade

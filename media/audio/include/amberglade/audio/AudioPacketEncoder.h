#pragma once

#include "amberglade/audio/PcmBuffer.h"
#include "amberglade/core/Bytes.h"

namespace amberglade {

// How one conversion step ended; the numbers are those the wire's receivers know.
enum class ConverterStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// Hands one buffer to a converter the first time it asks and nothing after, so the converter
// consumes exactly that buffer and then gives back what it has produced.
class OneShotInput {
public:
    explicit OneShotInput(const PcmBuffer* buffer) : buffer_(buffer) {}
    // The buffer on the first call, null on every later one.
    const PcmBuffer* take() {
        const PcmBuffer* buffer = buffer_;
        buffer_ = nullptr;
        return buffer;
    }

private:
    const PcmBuffer* buffer_;
};

// Turns blocks of wire PCM (`AudioWire::framesPerPacket` frames) into compressed packets, one
// packet per call.
class AudioPacketEncoder {
public:
    virtual ~AudioPacketEncoder() = default;
    // Writes at most one packet into `packet` (left empty when there is none).
    virtual ConverterStatus encode(OneShotInput& input, Bytes& packet) = 0;
    // The codec's set-up bytes a decoder needs, empty when it needs none.
    virtual Bytes magicCookie() const = 0;
};

}  // namespace amberglade

#pragma once

#include "amberglade/audio/AudioPacketEncoder.h"

#include <cstdint>
#include <memory>

struct OpusEncoder;

namespace amberglade {

// libopus at the wire's rate and channel count: one packet for each block of wire PCM.
class OpusPacketEncoder final : public AudioPacketEncoder {
public:
    // None when libopus cannot make an encoder. A bit rate libopus refuses leaves its default.
    static std::unique_ptr<OpusPacketEncoder> make(std::int32_t bitRate);
    ~OpusPacketEncoder() override;

    ConverterStatus encode(OneShotInput& input, Bytes& packet) override;
    // Raw Opus packets describe themselves; a decoder needs no set-up bytes.
    Bytes magicCookie() const override { return {}; }

private:
    explicit OpusPacketEncoder(OpusEncoder* encoder) : encoder_(encoder) {}

    OpusEncoder* encoder_;
};

}  // namespace amberglade

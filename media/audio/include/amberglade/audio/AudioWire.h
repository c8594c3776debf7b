#pragma once

#include "amberglade/audio/AudioFormat.h"

#include <cstdint>
#include <optional>

namespace amberglade {

// The sound format on the wire: Opus at 48 kHz, stereo, 20 ms packets.
namespace AudioWire {

inline constexpr std::uint32_t sampleRate = 48'000;
inline constexpr std::uint32_t channels = 2;
inline constexpr std::uint32_t framesPerPacket = 960;

// Float32 non-interleaved PCM; none when the rate is not a positive finite number or the channel
// count is out of range.
std::optional<AudioFormat> pcm(double rate, std::int64_t channelCount);

}  // namespace AudioWire

}  // namespace amberglade

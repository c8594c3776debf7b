/*
 * Builds the planar float32 format used for wire audio, or none when it is unusable.
 */
#include "amberglade/audio/AudioWire.h"

#include <limits>

namespace amberglade::AudioWire {

std::optional<AudioFormat> pcm(double rate, std::int64_t channelCount) {
    // Checked before the narrowing cast, which would turn 2^32 + 2 into 2.
    if (channelCount < 0 || channelCount > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    AudioFormat format{AudioFormat::SampleType::float32, rate, static_cast<std::uint32_t>(channelCount), false};
    if (!format.isUsable()) return std::nullopt;
    return format;
}

}  // namespace amberglade::AudioWire

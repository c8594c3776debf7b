#include "amberglade/audio/AudioWire.h"

#include <limits>

namespace amberglade::AudioWire {

std::optional<AudioFormat> pcm(double sampleRate, std::int64_t channels) {
    if (channels < 0 || channels > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    AudioFormat format{AudioFormat::SampleType::float32, sampleRate, static_cast<std::uint32_t>(channels), false};
    if (!format.isUsable()) return std::nullopt;
    return format;
}

}  // namespace amberglade::AudioWire

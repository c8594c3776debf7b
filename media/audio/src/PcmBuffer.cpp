/*
 * Holds PCM samples in one byte vector per plane, with a fixed capacity and a separate count of
 * frames in use. make checks the format and size before the constructor allocates, and reports
 * failure as an empty optional.
 */
#include "amberglade/audio/PcmBuffer.h"

#include <algorithm>
#include <new>

namespace amberglade {

namespace {
// A bound well above any real capture or packet, so a wild frame count cannot exhaust memory.
constexpr std::uint64_t maximumBytes = 256ull << 20;
}  // namespace

std::optional<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    if (!format.isUsable()) return std::nullopt;
    // Multiplied in 64 bits: in 32, 2^30 frames of 4 bytes would wrap to 0 and pass the limit.
    const std::uint64_t bytes = std::uint64_t{frameCapacity} * format.bytesPerPlaneFrame() * format.planeCount();
    if (bytes > maximumBytes) return std::nullopt;
    try {
        return PcmBuffer(format, frameCapacity);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    // The vectors start zeroed, so unwritten float or integer samples are silence.
    planes_.assign(format.planeCount(),
                   std::vector<std::uint8_t>(std::size_t{frameCapacity} * format.bytesPerPlaneFrame()));
}

// Clamped to the capacity, so the length cannot claim frames the planes have no room for.
void PcmBuffer::setFrameLength(std::uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

float* PcmBuffer::floatChannelData(std::uint32_t plane) {
    // Null for other sample types, whose bytes must not be read as floats.
    if (format_.sampleType != AudioFormat::SampleType::float32) return nullptr;
    return reinterpret_cast<float*>(planeData(plane));
}

const float* PcmBuffer::floatChannelData(std::uint32_t plane) const {
    if (format_.sampleType != AudioFormat::SampleType::float32) return nullptr;
    return reinterpret_cast<const float*>(planeData(plane));
}

}  // namespace amberglade

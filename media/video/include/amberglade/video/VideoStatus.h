#pragma once

#include <cstdint>

namespace amberglade {

// Status codes of the video containers (0 is success), carried by `H264Error::status`.
namespace VideoStatus {
inline constexpr std::int32_t ok = 0;
// A block of zero length, or a byte range that does not lie inside its block.
inline constexpr std::int32_t badLength = -12704;
// A block whose memory belongs to someone else cannot be written.
inline constexpr std::int32_t readOnlyBlock = -12705;
// Parameter sets a decoder could not start from, or a NAL unit length other than 1, 2 or 4.
inline constexpr std::int32_t invalidParameter = -12710;
// A sample buffer that carries no data block.
inline constexpr std::int32_t noDataBuffer = -12735;
}  // namespace VideoStatus

}  // namespace amberglade

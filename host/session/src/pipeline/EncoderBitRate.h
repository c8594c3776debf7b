#pragma once

#include "amberglade/video/encoder/VideoEncoder.h"

#include <cstdint>

namespace amberglade::session {

// Hands the encoder a new bit rate; a refusal is logged, and the encoder keeps the rate it has.
void setBitRate(VideoEncoder& encoder, std::int64_t bitsPerSecond);

}  // namespace amberglade::session

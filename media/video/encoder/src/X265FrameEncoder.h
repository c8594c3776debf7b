#pragma once

#include "FrameEncoder.h"

#include <memory>

namespace amberglade {

// An HEVC encoder on libx265 (8-bit; 4:4:4 with the Main 4:4:4 profile, 4:2:0 otherwise). Throws
// VideoEncoderError (`codecNotFound` without an 8-bit libx265, `profileNotSupported` for a
// profile it cannot encode).
std::unique_ptr<FrameEncoder> openX265(const CodecSettings& settings);

}  // namespace amberglade

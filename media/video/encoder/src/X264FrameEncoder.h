#pragma once

#include "FrameEncoder.h"

#include <memory>

namespace amberglade {

// An H.264 encoder on libx264 (8-bit 4:2:0). Throws VideoEncoderError (`profileNotSupported` for
// a profile this libx264 cannot encode).
std::unique_ptr<FrameEncoder> openX264(const CodecSettings& settings);

}  // namespace amberglade

#pragma once

#include "FrameEncoder.h"

#include <memory>
#include <string_view>

namespace amberglade {

// The libx265 profile name for a profile level the HEVC session offers, or empty when the level
// is unknown or this libx265 has no 8-bit encoder for it.
std::string x265ProfileFor(std::string_view profileLevel);

std::unique_ptr<FrameEncoder> openX265(const EncoderConfiguration& configuration, std::int32_t& status);

}  // namespace amberglade

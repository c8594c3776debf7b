#pragma once

#include "FrameEncoder.h"

#include <memory>
#include <string_view>

namespace amberglade {

// The libx264 profile name for a profile level the H.264 session offers, or empty when the
// level is unknown or this libx264 cannot encode 8-bit 4:2:0 at it.
std::string x264ProfileFor(std::string_view profileLevel);

std::unique_ptr<FrameEncoder> openX264(const EncoderConfiguration& configuration, std::int32_t& status);

}  // namespace amberglade

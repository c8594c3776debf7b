#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/video/FormatDescription.h"
#include "amberglade/video/H264Error.h"

#include <memory>
#include <vector>

namespace amberglade {

// Chooses the codec by the four-character code: `hvc1` is HEVC, anything else H.264.
namespace VideoFormat {

std::vector<Bytes> parameterSets(const FormatDescription& format);
std::shared_ptr<const FormatDescription> description(FourCharCode codecType, const std::vector<Bytes>& parameterSets);

}  // namespace VideoFormat

}  // namespace amberglade

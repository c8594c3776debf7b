#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/video/FormatDescription.h"
#include "amberglade/video/H264Error.h"

#include <memory>
#include <vector>

namespace amberglade {

namespace HEVC {

// The VPS, SPS and PPS of an HEVC description in index order; empty for any other description.
std::vector<Bytes> parameterSets(const FormatDescription& format);
// Throws `missingParameterSets` for an empty list or an empty set, `status` for sets that do not decode.
std::shared_ptr<const FormatDescription> formatDescription(const std::vector<Bytes>& parameterSets);

}  // namespace HEVC

}  // namespace amberglade

#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/video/FormatDescription.h"

#include <memory>
#include <vector>

namespace amberglade::detail {

// The sets of a description of `codec`, or none for a description of another codec.
std::vector<Bytes> parameterSetsOf(const FormatDescription& format, FourCharCode codec);
// Builds a description of `codec` with 4-byte NAL lengths; throws H264Error.
std::shared_ptr<const FormatDescription> describe(FourCharCode codec, const std::vector<Bytes>& parameterSets);

}  // namespace amberglade::detail

#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/video/FormatDescription.h"
#include "amberglade/video/H264Error.h"
#include "amberglade/video/MediaTime.h"
#include "amberglade/video/SampleBuffer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace amberglade {

// Between compressed samples and the bytes of `videoFrame` and `streamConfiguration` messages.
// The sample operations serve H.264 and HEVC alike.
namespace H264 {

// Every sample carries NAL units each preceded by a big-endian length of this many bytes.
inline constexpr std::int32_t nalLengthSize = 4;

// A copy of the sample's bytes. Throws `status` when there are none to read.
Bytes accessUnit(const SampleBuffer& sample);
// True unless the first attachment marks the sample as not a sync sample.
bool isKeyframe(const SampleBuffer& sample) noexcept;
// The SPS and PPS of an H.264 description in index order; empty for any other description.
std::vector<Bytes> parameterSets(const FormatDescription& format);

// The Viewer's side: a description from the sets of a `streamConfiguration`.
// Throws `missingParameterSets` for an empty list or an empty set, `status` for sets that do not decode.
std::shared_ptr<const FormatDescription> formatDescription(const std::vector<Bytes>& parameterSets);
// The Viewer's side: a ready one-sample buffer holding its own copy of a `videoFrame`'s data.
SampleBuffer sampleBuffer(ByteView accessUnit, std::shared_ptr<const FormatDescription> format,
                          MediaTime presentationTime);

}  // namespace H264

}  // namespace amberglade

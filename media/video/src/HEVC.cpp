/*
 * Binds the shared parameter-set helpers to the HEVC codec type; a description of another codec
 * yields an empty list, and failures throw H264Error here too.
 */
#include "amberglade/video/HEVC.h"

#include "ParameterSets.h"

namespace amberglade::HEVC {

std::vector<Bytes> parameterSets(const FormatDescription& format) {
    return detail::parameterSetsOf(format, VideoCodecType::hevc);
}

std::shared_ptr<const FormatDescription> formatDescription(const std::vector<Bytes>& parameterSets) {
    return detail::describe(VideoCodecType::hevc, parameterSets);
}

}  // namespace amberglade::HEVC

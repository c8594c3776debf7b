/*
 * Chooses the HEVC or H.264 functions by codec type. Any type but HEVC takes the H.264 path, so
 * reading a description of a third codec gives an empty list.
 */
#include "amberglade/video/VideoFormat.h"

#include "amberglade/video/H264.h"
#include "amberglade/video/HEVC.h"

namespace amberglade::VideoFormat {

std::vector<Bytes> parameterSets(const FormatDescription& format) {
    if (format.mediaSubtype() == VideoCodecType::hevc) {
        return HEVC::parameterSets(format);
    }
    return H264::parameterSets(format);
}

std::shared_ptr<const FormatDescription> description(FourCharCode codecType, const std::vector<Bytes>& parameterSets) {
    if (codecType == VideoCodecType::hevc) {
        return HEVC::formatDescription(parameterSets);
    }
    return H264::formatDescription(parameterSets);
}

}  // namespace amberglade::VideoFormat

/*
 * Holds the common half of the H.264 and HEVC wrappers, which pass in their codec type. Reading
 * compares the description's subtype first; building checks the sets, then creates the description
 * with the H.264 length size for either codec.
 */
#include "ParameterSets.h"

#include "amberglade/video/H264.h"
#include "amberglade/video/H264Error.h"

#include <algorithm>

namespace amberglade::detail {

std::vector<Bytes> parameterSetsOf(const FormatDescription& format, FourCharCode codec) {
    if (format.mediaSubtype() != codec) {
        return {};
    }
    return format.parameterSets();
}

std::shared_ptr<const FormatDescription> describe(FourCharCode codec, const std::vector<Bytes>& parameterSets) {
    const bool anyEmpty =
        std::any_of(parameterSets.begin(), parameterSets.end(), [](const Bytes& set) { return set.empty(); });
    // One empty set among filled ones is refused just like an empty list, before create is called.
    if (parameterSets.empty() || anyEmpty) {
        throw H264Error::missingParameterSets();
    }
    std::shared_ptr<const FormatDescription> description;
    const std::int32_t status = FormatDescription::create(codec, parameterSets, H264::nalLengthSize, description);
    if (status != 0 || !description) {
        throw H264Error::status(status);
    }
    return description;
}

}  // namespace amberglade::detail

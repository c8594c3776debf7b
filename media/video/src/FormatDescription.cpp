/*
 * Builds a format description only after checking the NAL length size and, for H.264 and HEVC, the
 * parameter sets. The codec picks a function that reads a set's type from its NAL header, and one
 * shared check uses it to reject foreign units and demand each required kind. Only headers are
 * examined, so a set with a damaged body still passes.
 */
#include "amberglade/video/FormatDescription.h"

#include "amberglade/video/VideoStatus.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace amberglade {

namespace {

// NAL unit type of a parameter set, or none when the bytes are not a parameter-set NAL unit of the codec.
std::optional<int> h264ParameterSetType(const Bytes& nal) {
    // The top bit is the forbidden_zero_bit, which must be 0 in a valid NAL unit.
    if (nal.empty() || (nal[0] & 0x80) != 0) {
        return std::nullopt;
    }
    // The low five bits hold the type: 0x67 gives 7, an SPS.
    const int type = nal[0] & 0x1f;
    if (type == 7 || type == 8 || type == 13) {  // SPS, PPS, SPS extension
        return type;
    }
    return std::nullopt;
}

std::optional<int> hevcParameterSetType(const Bytes& nal) {
    // An HEVC NAL header is two bytes long.
    if (nal.size() < 2 || (nal[0] & 0x80) != 0) {
        return std::nullopt;
    }
    // The type sits in the six bits below the top one: 0x40 gives 32, a VPS.
    const int type = (nal[0] >> 1) & 0x3f;
    if (type >= 32 && type <= 34) {  // VPS, SPS, PPS
        return type;
    }
    return std::nullopt;
}

template <class TypeOf>
bool holdsAll(const std::vector<Bytes>& sets, TypeOf typeOf, std::initializer_list<int> required) {
    std::vector<int> types;
    for (const Bytes& set : sets) {
        const std::optional<int> type = typeOf(set);
        if (!type) {
            // One unrecognised set rejects the whole list, even if the required kinds are all
            // there.
            return false;
        }
        types.push_back(*type);
    }
    // Order and duplicates don't matter, so several PPS are accepted.
    return std::all_of(required.begin(), required.end(),
                       [&](int wanted) { return std::find(types.begin(), types.end(), wanted) != types.end(); });
}

bool decodable(FourCharCode mediaSubtype, const std::vector<Bytes>& sets) {
    if (mediaSubtype == VideoCodecType::h264) {
        return holdsAll(sets, h264ParameterSetType, {7, 8});
    }
    if (mediaSubtype == VideoCodecType::hevc) {
        return holdsAll(sets, hevcParameterSetType, {32, 33, 34});
    }
    return true;
}

}  // namespace

std::int32_t FormatDescription::create(FourCharCode mediaSubtype, std::vector<Bytes> parameterSets,
                                       int nalUnitHeaderLength, std::shared_ptr<const FormatDescription>& description) {
    const bool lengthFits = nalUnitHeaderLength == 1 || nalUnitHeaderLength == 2 || nalUnitHeaderLength == 4;
    if (!lengthFits || !decodable(mediaSubtype, parameterSets)) {
        return VideoStatus::invalidParameter;
    }
    // `new` is used because the constructor is private, out of reach of `std::make_shared`. On
    // failure `description` keeps its earlier value.
    description.reset(new FormatDescription(mediaSubtype, std::move(parameterSets), nalUnitHeaderLength));
    return VideoStatus::ok;
}

}  // namespace amberglade

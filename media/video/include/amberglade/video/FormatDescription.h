#pragma once

#include "amberglade/core/Bytes.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace amberglade {

using FourCharCode = std::uint32_t;

constexpr FourCharCode fourCharCode(const char (&code)[5]) {
    return static_cast<FourCharCode>(static_cast<unsigned char>(code[0])) << 24 |
           static_cast<FourCharCode>(static_cast<unsigned char>(code[1])) << 16 |
           static_cast<FourCharCode>(static_cast<unsigned char>(code[2])) << 8 |
           static_cast<FourCharCode>(static_cast<unsigned char>(code[3]));
}

namespace VideoCodecType {
inline constexpr FourCharCode h264 = fourCharCode("avc1");
inline constexpr FourCharCode hevc = fourCharCode("hvc1");
}  // namespace VideoCodecType

// What a decoder needs before the first sample of a compressed video stream: the codec (media
// subtype), the parameter-set NAL units in index order, and the size of each sample's NAL length fields.
class FormatDescription {
public:
    // For H.264 and HEVC the sets must be well-formed parameter-set NAL units and include every kind
    // the codec needs (SPS and PPS; VPS, SPS and PPS); other subtypes are taken as they are.
    // Fails with `VideoStatus::invalidParameter`.
    static std::int32_t create(FourCharCode mediaSubtype, std::vector<Bytes> parameterSets, int nalUnitHeaderLength,
                               std::shared_ptr<const FormatDescription>& description);

    FourCharCode mediaSubtype() const { return mediaSubtype_; }
    const std::vector<Bytes>& parameterSets() const { return parameterSets_; }
    int nalUnitHeaderLength() const { return nalUnitHeaderLength_; }

    bool operator==(const FormatDescription&) const = default;

private:
    FormatDescription(FourCharCode mediaSubtype, std::vector<Bytes> parameterSets, int nalUnitHeaderLength)
        : mediaSubtype_(mediaSubtype),
          parameterSets_(std::move(parameterSets)),
          nalUnitHeaderLength_(nalUnitHeaderLength) {}

    FourCharCode mediaSubtype_;
    std::vector<Bytes> parameterSets_;
    int nalUnitHeaderLength_;
};

}  // namespace amberglade

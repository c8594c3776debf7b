/*
 * Sorts one picture's NAL units into an access unit and its parameter sets, refusing malformed
 * output with codecFailed. package first checks every unit's length prefix and splits the units by
 * role, then validates and stores new parameter sets, and only then builds the frame. The stored
 * sets outlive the call, so one packager must see the frames of one stream in encoding order.
 */
#include "AccessUnitPackager.h"

#include "amberglade/video/FormatDescription.h"
#include "amberglade/video/H264.h"
#include "amberglade/video/encoder/VideoEncoderError.h"

#include <algorithm>
#include <memory>

namespace amberglade {

namespace {

[[noreturn]] void refuse() { throw VideoEncoderError(VideoEncoderError::Code::codecFailed); }

// Each NAL unit must start with its own length, as the access unit's form needs.
bool lengthPrefixed(ByteView nal) {
    // Also refuses a unit that is a bare prefix with no payload, and makes reading the four bytes
    // below valid.
    if (nal.size() <= static_cast<std::size_t>(H264::nalLengthSize)) {
        return false;
    }
    // The bytes 00 00 01 02 give 258, so the whole unit must be 262 bytes long.
    const std::size_t length =
        std::size_t{nal[0]} << 24 | std::size_t{nal[1]} << 16 | std::size_t{nal[2]} << 8 | std::size_t{nal[3]};
    return length == nal.size() - H264::nalLengthSize;
}

// The sets as a decoder would take them, or none when they do not describe a stream.
std::vector<Bytes> validParameterSets(VideoCodec codec, std::vector<const NalUnit*> nals) {
    // The sort is stable, so several sets of one type keep the encoder's order.
    std::stable_sort(nals.begin(), nals.end(), [](const NalUnit* a, const NalUnit* b) { return a->type < b->type; });
    std::vector<Bytes> sets;
    for (const NalUnit* nal : nals) {
        // Parameter sets are stored without their prefix. lengthPrefixed has already shown that
        // the unit is longer than that.
        const ByteView body = nal->bytes.subspan(H264::nalLengthSize);
        sets.emplace_back(body.begin(), body.end());
    }
    std::shared_ptr<const FormatDescription> format;
    const FourCharCode type = codec == VideoCodec::hevc ? VideoCodecType::hevc : VideoCodecType::h264;
    // Called only for its verdict; the description it makes is dropped on return.
    if (FormatDescription::create(type, sets, H264::nalLengthSize, format) != 0) {
        refuse();
    }
    return sets;
}

}  // namespace

EncodedFrame AccessUnitPackager::package(std::span<const NalUnit> nals, std::uint64_t captureTime) {
    std::vector<const NalUnit*> parameterSets;
    std::size_t pictureBytes = 0;
    bool picture = false;
    bool keyframe = false;
    for (const NalUnit& nal : nals) {
        if (!lengthPrefixed(nal.bytes)) {
            refuse();
        }
        if (nal.role == NalRole::parameterSet) {
            parameterSets.push_back(&nal);
        } else {
            // Summed up front so that the access unit is allocated once.
            pictureBytes += nal.bytes.size();
            picture = true;
            // A single keyframe slice marks the whole picture as a keyframe.
            keyframe = keyframe || nal.role == NalRole::keyframeSlice;
        }
    }
    if (!picture) {
        refuse();
    }
    // Sets are stored even when they come with a picture that is not a keyframe, and then go out
    // with the next keyframe. If validation throws, the earlier sets stay in place.
    if (!parameterSets.empty()) {
        parameterSets_ = validParameterSets(codec_, std::move(parameterSets));
    }

    EncodedFrame frame;
    frame.accessUnit.reserve(pictureBytes);
    for (const NalUnit& nal : nals) {
        if (nal.role != NalRole::parameterSet) {
            frame.accessUnit.insert(frame.accessUnit.end(), nal.bytes.begin(), nal.bytes.end());
        }
    }
    frame.isKeyframe = keyframe;
    if (keyframe) {
        frame.parameterSets = parameterSets_;
    }
    frame.captureTime = captureTime;
    frame.codec = codec_;
    return frame;
}

}  // namespace amberglade

#include "AccessUnitPackager.h"

#include "amberglade/session/CompressionSession.h"
#include "amberglade/video/H264.h"
#include "amberglade/video/VideoFormat.h"

#include <gtest/gtest.h>

namespace amberglade {
namespace {

// Appends one length-prefixed NAL unit to `memory` and describes it as an encoder would.
NalUnit append(Bytes& memory, NalRole role, int type, const Bytes& body) {
    const std::size_t start = memory.size();
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    memory.insert(memory.end(), {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                                 std::uint8_t(length)});
    memory.insert(memory.end(), body.begin(), body.end());
    return {role, type, ByteView(memory.data() + start, memory.size() - start)};
}

const Bytes sps = {0x67, 0x64, 0x00, 0x1f};
const Bytes pps = {0x68, 0xee, 0x3c};
const Bytes idr = {0x65, 0x88, 0x84};
const Bytes sei = {0x06, 0x05, 0x01};
const Bytes slice = {0x41, 0x9a, 0x02};

TEST(AccessUnitPackager, ParameterSetsMoveOutInTypeOrder) {
    Bytes memory;
    memory.reserve(64);  // the NAL units must not move while the list points at them
    const std::vector<NalUnit> nals = {append(memory, NalRole::parameterSet, 8, pps),
                                       append(memory, NalRole::parameterSet, 7, sps),
                                       append(memory, NalRole::keyframeSlice, 5, idr)};
    AccessUnitPackager packager(VideoCodecType::h264);
    SampleBuffer sample;
    ASSERT_EQ(packager.package(nals, MediaTime::nanoseconds(9), sample), 0);

    EXPECT_EQ(VideoFormat::parameterSets(*sample.formatDescription), (std::vector<Bytes>{sps, pps}));
    EXPECT_EQ(H264::accessUnit(sample), (Bytes{0, 0, 0, 3, 0x65, 0x88, 0x84}));
    EXPECT_TRUE(H264::isKeyframe(sample));
    EXPECT_EQ(sample.timing.presentationTime, MediaTime::nanoseconds(9));
    EXPECT_EQ(sample.dataBuffer->bytes().data(), nals[2].bytes.data()) << "a run of NAL units is lent, not copied";
}

TEST(AccessUnitPackager, NalUnitsAroundParameterSetsAreGathered) {
    Bytes memory;
    memory.reserve(64);
    const std::vector<NalUnit> nals = {append(memory, NalRole::other, 6, sei),
                                       append(memory, NalRole::parameterSet, 7, sps),
                                       append(memory, NalRole::parameterSet, 8, pps),
                                       append(memory, NalRole::keyframeSlice, 5, idr)};
    AccessUnitPackager packager(VideoCodecType::h264);
    SampleBuffer sample;
    ASSERT_EQ(packager.package(nals, MediaTime::nanoseconds(1), sample), 0);
    EXPECT_EQ(H264::accessUnit(sample), (Bytes{0, 0, 0, 3, 0x06, 0x05, 0x01, 0, 0, 0, 3, 0x65, 0x88, 0x84}));
}

TEST(AccessUnitPackager, LaterFramesKeepTheLastFormatAndAreNotSync) {
    Bytes memory;
    memory.reserve(64);
    const std::vector<NalUnit> keyframe = {append(memory, NalRole::parameterSet, 7, sps),
                                           append(memory, NalRole::parameterSet, 8, pps),
                                           append(memory, NalRole::keyframeSlice, 5, idr)};
    const std::vector<NalUnit> later = {append(memory, NalRole::other, 1, slice)};
    AccessUnitPackager packager(VideoCodecType::h264);
    SampleBuffer first;
    SampleBuffer second;
    ASSERT_EQ(packager.package(keyframe, MediaTime::nanoseconds(1), first), 0);
    ASSERT_EQ(packager.package(later, MediaTime::nanoseconds(2), second), 0);
    EXPECT_EQ(second.formatDescription, first.formatDescription);
    EXPECT_FALSE(H264::isKeyframe(second));
}

TEST(AccessUnitPackager, RefusesOutputItCannotVouchFor) {
    Bytes memory;
    memory.reserve(64);
    NalUnit wrongLength = append(memory, NalRole::other, 1, slice);
    memory[3] = 9;  // announces more bytes than follow
    const NalUnit onlySps = append(memory, NalRole::parameterSet, 7, sps);
    const NalUnit lonePps = append(memory, NalRole::parameterSet, 8, pps);
    const NalUnit frame = append(memory, NalRole::keyframeSlice, 5, idr);

    AccessUnitPackager packager(VideoCodecType::h264);
    SampleBuffer sample;
    EXPECT_NE(packager.package(std::vector<NalUnit>{wrongLength}, MediaTime::nanoseconds(1), sample), 0);
    EXPECT_NE(packager.package(std::vector<NalUnit>{onlySps, lonePps}, MediaTime::nanoseconds(1), sample), 0)
        << "parameter sets without a picture";
    EXPECT_NE(packager.package(std::vector<NalUnit>{onlySps, frame}, MediaTime::nanoseconds(1), sample), 0)
        << "an SPS without its PPS";
}

}  // namespace
}  // namespace amberglade

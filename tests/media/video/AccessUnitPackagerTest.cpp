/*
 * Hands hand-made H.264 NAL units to AccessUnitPackager and checks the frames it returns.
 * Parameter sets must leave the access unit and travel separately with keyframes, while the other
 * units stay in order with their length prefixes. The packager remembers the last sets between
 * calls, so the order of `package` calls matters in these tests. The last test lists input that it
 * must refuse with an exception.
 */
#include "AccessUnitPackager.h"

#include "amberglade/video/encoder/VideoEncoderError.h"

#include <gtest/gtest.h>

namespace amberglade {
namespace {

// Appends one length-prefixed NAL unit to `memory` and describes it as an encoder would.
NalUnit append(Bytes& memory, NalRole role, int type, const Bytes& body) {
    // The returned view points into `memory`, so the vector must not reallocate while the unit is
    // in use. That is why each test reserves 64 bytes first, more than any of them appends.
    const std::size_t start = memory.size();
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    // The prefix is four bytes, highest byte first: a three-byte body gets 0, 0, 0, 3.
    memory.insert(memory.end(), {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                                 std::uint8_t(length)});
    memory.insert(memory.end(), body.begin(), body.end());
    return {role, type, ByteView(memory.data() + start, memory.size() - start)};
}

// The low five bits of each first byte are the H.264 unit type and agree with the types the tests
// pass in: 0x67 gives 7, 0x68 gives 8, 0x65 gives 5, 0x06 gives 6 and 0x41 gives 1.
const Bytes sps = {0x67, 0x64, 0x00, 0x1f};
const Bytes pps = {0x68, 0xee, 0x3c};
const Bytes idr = {0x65, 0x88, 0x84};
const Bytes sei = {0x06, 0x05, 0x01};
const Bytes slice = {0x41, 0x9a, 0x02};

TEST(AccessUnitPackager, ParameterSetsMoveOutInTypeOrder) {
    Bytes memory;
    memory.reserve(64);  // the NAL units must not move while the list points at them
    // The PPS comes first on purpose: the expected result has the SPS first, so the sets must be
    // sorted by type.
    const std::vector<NalUnit> nals = {append(memory, NalRole::parameterSet, 8, pps),
                                       append(memory, NalRole::parameterSet, 7, sps),
                                       append(memory, NalRole::keyframeSlice, 5, idr)};
    AccessUnitPackager packager(VideoCodec::h264);
    const EncodedFrame frame = packager.package(nals, 9);

    // Sets are handed over without their length prefixes, unlike the units in the access unit.
    EXPECT_EQ(frame.parameterSets, (std::vector<Bytes>{sps, pps}));
    EXPECT_EQ(frame.accessUnit, (Bytes{0, 0, 0, 3, 0x65, 0x88, 0x84}));
    EXPECT_TRUE(frame.isKeyframe);
    EXPECT_EQ(frame.captureTime, 9u);
    EXPECT_EQ(frame.codec, VideoCodec::h264);
    EXPECT_EQ(frame.accessUnit.capacity(), frame.accessUnit.size()) << "the NAL units are copied once, into place";
}

TEST(AccessUnitPackager, NalUnitsAroundParameterSetsAreGathered) {
    Bytes memory;
    memory.reserve(64);
    // The two units that stay are not neighbours in `memory`, so one continuous copy cannot do; 7
    // + 7 bytes have to be gathered from both sides of the sets.
    const std::vector<NalUnit> nals = {
        append(memory, NalRole::other, 6, sei), append(memory, NalRole::parameterSet, 7, sps),
        append(memory, NalRole::parameterSet, 8, pps), append(memory, NalRole::keyframeSlice, 5, idr)};
    AccessUnitPackager packager(VideoCodec::h264);
    const EncodedFrame frame = packager.package(nals, 1);
    EXPECT_EQ(frame.accessUnit, (Bytes{0, 0, 0, 3, 0x06, 0x05, 0x01, 0, 0, 0, 3, 0x65, 0x88, 0x84}));
    EXPECT_EQ(frame.accessUnit.capacity(), frame.accessUnit.size()) << "gathered straight into place";
}

TEST(AccessUnitPackager, LaterFramesKeepTheLastFormatAndAreNotSync) {
    Bytes memory;
    memory.reserve(64);
    const std::vector<NalUnit> keyframe = {append(memory, NalRole::parameterSet, 7, sps),
                                           append(memory, NalRole::parameterSet, 8, pps),
                                           append(memory, NalRole::keyframeSlice, 5, idr)};
    const std::vector<NalUnit> later = {append(memory, NalRole::other, 1, slice)};
    const std::vector<NalUnit> bareKeyframe = {append(memory, NalRole::keyframeSlice, 5, idr)};
    AccessUnitPackager packager(VideoCodec::h264);
    const EncodedFrame first = packager.package(keyframe, 1);
    const EncodedFrame second = packager.package(later, 2);
    // The frame in between must not clear the remembered sets, or this keyframe would have none to
    // carry.
    const EncodedFrame third = packager.package(bareKeyframe, 3);
    EXPECT_FALSE(second.isKeyframe);
    EXPECT_TRUE(second.parameterSets.empty()) << "parameter sets go with keyframes only";
    EXPECT_TRUE(third.isKeyframe);
    EXPECT_EQ(third.parameterSets, first.parameterSets) << "a keyframe without sets of its own keeps the last ones";
}

TEST(AccessUnitPackager, RefusesOutputItCannotVouchFor) {
    Bytes memory;
    memory.reserve(64);
    NalUnit wrongLength = append(memory, NalRole::other, 1, slice);
    // Changes the lowest byte of the first unit's prefix from 3 to 9. `wrongLength` sees it
    // because it is a view of these bytes.
    memory[3] = 9;  // announces more bytes than follow
    const NalUnit onlySps = append(memory, NalRole::parameterSet, 7, sps);
    const NalUnit lonePps = append(memory, NalRole::parameterSet, 8, pps);
    const NalUnit frame = append(memory, NalRole::keyframeSlice, 5, idr);

    AccessUnitPackager packager(VideoCodec::h264);
    EXPECT_THROW(packager.package(std::vector<NalUnit>{wrongLength}, 1), VideoEncoderError);
    // With the sets moved out, nothing would be left for the access unit.
    EXPECT_THROW(packager.package(std::vector<NalUnit>{onlySps, lonePps}, 1), VideoEncoderError)
        << "parameter sets without a picture";
    // The call before this one held both an SPS and a PPS but was refused; its PPS must not fill
    // the gap here.
    EXPECT_THROW(packager.package(std::vector<NalUnit>{onlySps, frame}, 1), VideoEncoderError)
        << "an SPS without its PPS";
}

}  // namespace
}  // namespace amberglade

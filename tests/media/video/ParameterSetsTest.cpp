/*
 * Checks how H.264 and HEVC parameter sets go into a FormatDescription and come out again. The
 * H264 and HEVC classes each read and build for their own codec, and VideoFormat picks between
 * them by subtype. Tests of the readers make their descriptions directly through `describe`, while
 * tests of the builders catch the H264Error that both codecs throw. The last tests cover the
 * length field and the equality of errors.
 */
#include "amberglade/video/H264.h"
#include "amberglade/video/HEVC.h"
#include "amberglade/video/VideoFormat.h"
#include "amberglade/video/VideoStatus.h"

#include <gtest/gtest.h>

namespace amberglade {
namespace {

// Headers of real parameter-set NAL units, followed by a few payload bytes.
const Bytes h264Sps = {0x67, 0x64, 0x00, 0x1f, 0xac};
const Bytes h264Pps = {0x68, 0xee, 0x3c, 0x80};
// HEVC keeps the unit type in bits 1 to 6 of the first byte: 0x40 gives 32 (VPS), 0x42 gives 33
// (SPS) and 0x44 gives 34 (PPS).
const Bytes hevcVps = {0x40, 0x01, 0x0c, 0x01};
const Bytes hevcSps = {0x42, 0x01, 0x01, 0x04};
const Bytes hevcPps = {0x44, 0x01, 0xc1, 0x73};

std::shared_ptr<const FormatDescription> describe(FourCharCode codec, std::vector<Bytes> sets) {
    std::shared_ptr<const FormatDescription> description;
    // 4 is the size in bytes of the length field before each NAL unit. A failure is recorded but
    // does not stop the test.
    EXPECT_EQ(FormatDescription::create(codec, std::move(sets), 4, description), VideoStatus::ok);
    return description;
}

// Returns the error so that callers can compare it. Exceptions of other types pass through and
// fail the test.
H264Error thrownBy(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const H264Error& error) {
        return error;
    }
    ADD_FAILURE() << "nothing thrown";
    // Reached only after the failure is recorded; it just gives the function something to return.
    return H264Error::status(0);
}

TEST(ParameterSets, EachReaderAnswersOnlyForItsOwnCodec) {
    const auto h264 = describe(VideoCodecType::h264, {h264Sps, h264Pps});
    const auto hevc = describe(VideoCodecType::hevc, {hevcVps, hevcSps, hevcPps});
    // Real H.264 sets under a foreign subtype: readers must go by the subtype, not by what the
    // sets look like.
    const auto other = describe(fourCharCode("mp4v"), {h264Sps, h264Pps});

    EXPECT_EQ(H264::parameterSets(*h264), (std::vector<Bytes>{h264Sps, h264Pps}));
    EXPECT_EQ(HEVC::parameterSets(*hevc), (std::vector<Bytes>{hevcVps, hevcSps, hevcPps}));
    EXPECT_TRUE(H264::parameterSets(*hevc).empty());
    EXPECT_TRUE(HEVC::parameterSets(*h264).empty());
    EXPECT_TRUE(HEVC::parameterSets(*other).empty());
}

TEST(ParameterSets, VideoFormatChoosesTheReaderBySubtype) {
    EXPECT_EQ(VideoFormat::parameterSets(*describe(VideoCodecType::hevc, {hevcPps, hevcVps, hevcSps})),
              (std::vector<Bytes>{hevcPps, hevcVps, hevcSps}))
        << "index order, as the description holds them";
    EXPECT_EQ(VideoFormat::parameterSets(*describe(VideoCodecType::h264, {h264Sps, h264Pps})),
              (std::vector<Bytes>{h264Sps, h264Pps}));
    // Any other subtype goes the H.264 way, which finds no H.264 sets in it.
    EXPECT_TRUE(VideoFormat::parameterSets(*describe(fourCharCode("mp4v"), {h264Sps, h264Pps})).empty());
}

TEST(ParameterSets, BuildersRefuseMissingSets) {
    // No sets at all, an empty set behind a good one, and a single empty set.
    const std::vector<std::vector<Bytes>> missing = {{}, {h264Sps, {}}, {{}}};
    for (const auto& sets : missing) {
        EXPECT_EQ(thrownBy([&] { H264::formatDescription(sets); }), H264Error::missingParameterSets());
        // The second case holds an H.264 SPS, which HEVC would refuse anyway. The empty set must
        // be reported first, so that check comes before the check of types.
        EXPECT_EQ(thrownBy([&] { HEVC::formatDescription(sets); }), H264Error::missingParameterSets());
    }
}

TEST(ParameterSets, BuildersRefuseSetsADecoderCannotStartFrom) {
    const H264Error invalid = H264Error::status(VideoStatus::invalidParameter);
    EXPECT_EQ(thrownBy([] { H264::formatDescription({h264Sps}); }), invalid) << "no PPS";
    EXPECT_EQ(thrownBy([] { H264::formatDescription({h264Sps, {0x65, 0x88}}); }), invalid) << "a slice";
    // 0xe7 is 0x67 with the top bit set. Its low five bits still read 7, so a check of the type
    // alone would let it pass.
    EXPECT_EQ(thrownBy([] { H264::formatDescription({{0xe7, 0x64}, h264Pps}); }), invalid) << "forbidden bit";
    EXPECT_EQ(thrownBy([] { HEVC::formatDescription({h264Sps, h264Pps}); }), invalid);
    EXPECT_EQ(thrownBy([] { HEVC::formatDescription({hevcSps, hevcPps}); }), invalid) << "no VPS";
    // Read the H.264 way, these first bytes give types 0, 2 and 4, so there is neither an SPS nor
    // a PPS among them.
    EXPECT_EQ(thrownBy([] { H264::formatDescription({hevcVps, hevcSps, hevcPps}); }), invalid);
}

TEST(ParameterSets, ReadSetsBuildAnEquivalentDescription) {
    struct Case {
        FourCharCode codec;
        std::vector<Bytes> sets;
    };
    for (const Case& c :
         {Case{VideoCodecType::h264, {h264Sps, h264Pps}}, Case{VideoCodecType::hevc, {hevcVps, hevcSps, hevcPps}}}) {
        const auto original = describe(c.codec, c.sets);
        const auto rebuilt = VideoFormat::description(c.codec, VideoFormat::parameterSets(*original));
        // Equality also covers what the builders choose themselves: they must use the same
        // four-byte length field that `describe` passes.
        EXPECT_EQ(*rebuilt, *original);
        EXPECT_EQ(rebuilt->mediaSubtype(), c.codec);
        EXPECT_EQ(rebuilt->nalUnitHeaderLength(), H264::nalLengthSize);
    }
}

TEST(ParameterSets, VideoFormatBuildsHevcOnlyForHvc1) {
    EXPECT_EQ(VideoFormat::description(VideoCodecType::hevc, {hevcVps, hevcSps, hevcPps})->mediaSubtype(),
              VideoCodecType::hevc);
    // Anything but HEVC is built as H.264 and gets that subtype, so the "avc3" asked for does not
    // survive.
    EXPECT_EQ(VideoFormat::description(fourCharCode("avc3"), {h264Sps, h264Pps})->mediaSubtype(), VideoCodecType::h264);
}

TEST(ParameterSets, FormatDescriptionKeepsOnlyUsableLengthFields) {
    std::shared_ptr<const FormatDescription> description;
    for (int length : {0, 3, 8}) {
        EXPECT_EQ(FormatDescription::create(VideoCodecType::h264, {h264Sps, h264Pps}, length, description),
                  VideoStatus::invalidParameter);
    }
    // Checked after all three refusals: a failed `create` leaves the output pointer as it was.
    EXPECT_EQ(description, nullptr);
}

TEST(H264ErrorTest, EqualityFollowsKindAndCode) {
    EXPECT_EQ(H264Error::missingParameterSets(), H264Error::missingParameterSets());
    EXPECT_EQ(H264Error::status(-5), H264Error::status(-5));
    EXPECT_NE(H264Error::status(-5), H264Error::status(-6));
    // A status of 0 must not pass for the error that carries no status, so the kind counts as well
    // as the code.
    EXPECT_NE(H264Error::status(0), H264Error::missingParameterSets());
}

}  // namespace
}  // namespace amberglade

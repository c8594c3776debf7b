/*
 * Encodes a moving pattern with the encoder from VideoEncoder::make and checks the result from the
 * completions through the NAL units to the decoded pictures. encodeAll() yields one entry per
 * frame, which the tests inspect directly or pass to decodeFrom(); expectMatchesSources() then
 * holds the decoded pictures against the originals. The source pictures are made once and shared
 * by the suite, while each test encodes afresh. The colour test uses a single solid picture
 * instead. Every test runs for two H.264 bit rates and for HEVC 4:4:4.
 */
#include "EncoderHarness.h"
#include "EncoderTuning.h"
#include "ReferenceDecoder.h"
#include "TestPattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

namespace amberglade {
namespace {

using testing::Completions;
using testing::DecodedPicture;
using testing::ReferenceDecoder;

// How close a decoded frame must come to its source. On this pattern at the test's bit rate H.264
// reaches about 37 dB (it loses most to chroma subsampling at the blocks' edges) and HEVC 4:4:4
// about 50 dB, while a decoded frame held against the neighbouring source scores about 24 dB. The
// thresholds leave 5 dB and more to either side: a frame out of place, shifted or garbled falls
// below them, and so does a 4:4:4 stream whose colour lost its resolution. The colour matrix and
// range have a test of their own.
struct CodecCase {
    const char* name;
    double minimumPsnr;
    bool fullColor;
    int bitRate;
    std::optional<X264Tuning> tuning;  // the libx264 tuning these settings must choose
    VideoCodec codec;
    std::string pixelFormat;
    // The exact types a keyframe must carry, in this order.
    std::vector<int> parameterSetTypes;
    // NAL types of IDR slices, from which a decoder can start with no earlier picture.
    std::set<int> keyframeSliceTypes;
    // Types that must not appear inside an access unit. This may hold more than parameterSetTypes,
    // as with H.264's type 13, the SPS extension.
    std::set<int> allParameterSetTypes;
};

// In H.264, 7 is the SPS, 8 the PPS and 5 an IDR slice. At 320 × 192 and 30 frames a second,
// 2,000,000 bits a second is about 1.09 bits a pixel; the thorough case below has about 0.11.
const CodecCase h264Case{"H264",           32.0,      false,  2'000'000, X264Tuning::light,
                         VideoCodec::h264, "yuv420p", {7, 8}, {5},       {7, 8, 13}};
// Few bits a pixel, as the automatic mode's rungs have, bring libx264's more thorough analysis.
const CodecCase h264ThoroughCase{"H264Thorough",   32.0,      false,  200'000, X264Tuning::thorough,
                                 VideoCodec::h264, "yuv420p", {7, 8}, {5},     {7, 8, 13}};
// In HEVC, 32, 33 and 34 are the VPS, SPS and PPS, and 19 and 20 the two kinds of IDR slice. No
// x264 tuning applies, so encodeAll() skips that check.
const CodecCase hevcCase{"HEVC",           42.0,      true,         2'000'000, std::nullopt,
                         VideoCodec::hevc, "yuv444p", {32, 33, 34}, {19, 20},  {32, 33, 34}};

constexpr int width = 320;
constexpr int height = 192;
constexpr int frameCount = 24;
// Must contain 0, since decoding starts there, and 10 and 17, where ALaterKeyframeDecodesFromCold
// starts.
const std::set<int> forcedKeyframes = {0, 10, 17};

// Steps of a thirtieth of a second in nanoseconds, so each frame has its own time and a mixed-up
// one is noticed.
std::uint64_t captureTimeOf(int index) { return 1'000'000'000 + std::uint64_t(index) * 33'333'333; }

class VideoEncoderStream : public ::testing::TestWithParam<CodecCase> {
protected:
    // Runs once for all the cases together, as the pattern does not depend on the codec.
    static void SetUpTestSuite() {
        for (int i = 0; i < frameCount; ++i) {
            sources_.push_back(testing::movingPattern(width, height, i));
        }
    }
    // Emptied because setup appends: a repeated run would otherwise double the list.
    static void TearDownTestSuite() { sources_.clear(); }

    // Encodes the pattern one frame at a time, as the stream pipeline does.
    std::vector<Completions::Entry> encodeAll() {
        const CodecCase& codec = GetParam();
        if (codec.tuning) {
            // Written out to match the encoder made below, so that the tuning is checked for the
            // same size, bit rate and frame rate.
            const CodecSettings settings{
                VideoCodec::h264, CodecProfile::h264ConstrainedHigh, width, height, codec.bitRate, 30};
            EXPECT_EQ(x264TuningFor(settings), *codec.tuning);
        }
        const auto encoder = VideoEncoder::make({{width, height}, 30, codec.bitRate, 30.0, codec.fullColor});
        EXPECT_EQ(encoder->isFullColor(), codec.fullColor);
        Completions completions;
        for (int i = 0; i < frameCount; ++i) {
            EXPECT_NO_THROW(
                encoder->encode(sources_[i], captureTimeOf(i), forcedKeyframes.count(i) > 0, completions.completion()));
            // One frame in flight at a time, so entry i is frame i; the tests index the entries on
            // that basis.
            EXPECT_TRUE(completions.waitFor(std::size_t(i) + 1));
        }
        return completions.entries();
    }

    // Uses a new decoder, which knows nothing of the frames before first, so first must be a
    // keyframe. Every entry from there on must hold a frame.
    std::vector<DecodedPicture> decodeFrom(const std::vector<Completions::Entry>& entries, int first) {
        ReferenceDecoder decoder(GetParam().codec == VideoCodec::hevc);
        std::vector<DecodedPicture> pictures;
        for (int i = first; i < frameCount; ++i) {
            const EncodedFrame& frame = *entries[i].frame;
            for (DecodedPicture& picture : decoder.decode(testing::annexB(frame.parameterSets, frame.accessUnit))) {
                pictures.push_back(std::move(picture));
            }
        }
        // The decoder may hold pictures back until flushed; without this the count could come out
        // short.
        for (DecodedPicture& picture : decoder.flush()) {
            pictures.push_back(std::move(picture));
        }
        EXPECT_EQ(decoder.errors(), 0);
        return pictures;
    }

    void expectMatchesSources(const std::vector<DecodedPicture>& pictures, int first) {
        ASSERT_EQ(pictures.size(), std::size_t(frameCount - first));
        for (std::size_t n = 0; n < pictures.size(); ++n) {
            // Picture n is matched with source first + n: starting at 10, picture 7 is frame 17, a
            // forced keyframe.
            const int index = first + int(n);
            const DecodedPicture& picture = pictures[n];
            EXPECT_EQ(picture.width, width);
            EXPECT_EQ(picture.height, height);
            EXPECT_EQ(picture.pixelFormat, GetParam().pixelFormat);
            EXPECT_EQ(picture.keyframe, forcedKeyframes.count(index) > 0) << "frame " << index;
            EXPECT_EQ(picture.colorSpace, "bt709");
            EXPECT_FALSE(picture.fullRange);
            EXPECT_GE(testing::psnr(picture.bgra, sources_[index]), GetParam().minimumPsnr) << "frame " << index;
        }
    }

    static std::vector<PixelBuffer> sources_;
};

std::vector<PixelBuffer> VideoEncoderStream::sources_;

TEST_P(VideoEncoderStream, EveryFrameCompletesOnceOnTheEncodersThread) {
    const auto entries = encodeAll();
    ASSERT_EQ(entries.size(), std::size_t(frameCount));
    for (int i = 0; i < frameCount; ++i) {
        ASSERT_TRUE(entries[i].frame.has_value()) << "frame " << i;
        EXPECT_EQ(entries[i].frame->captureTime, captureTimeOf(i));
        EXPECT_EQ(entries[i].frame->codec, GetParam().codec);
        // Completions must come from a thread other than the test's, and from the same one for
        // every frame.
        EXPECT_NE(entries[i].thread, std::this_thread::get_id());
        EXPECT_EQ(entries[i].thread, entries[0].thread);
    }
}

TEST_P(VideoEncoderStream, KeyframesCarryParameterSetsAndNothingElseDoes) {
    const CodecCase& codec = GetParam();
    const bool hevc = codec.codec == VideoCodec::hevc;
    const auto entries = encodeAll();
    ASSERT_EQ(entries.size(), std::size_t(frameCount));
    for (int i = 0; i < frameCount; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const EncodedFrame& frame = *entries[i].frame;
        const bool forced = forcedKeyframes.count(i) > 0;
        EXPECT_EQ(frame.isKeyframe, forced);

        std::vector<int> setTypes;
        for (const Bytes& set : frame.parameterSets) {
            setTypes.push_back(testing::nalType(set, hevc));
        }
        // Compares the whole list, so a missing, repeated or reordered set fails, as does any set
        // on a frame that is not a keyframe.
        EXPECT_EQ(setTypes, forced ? codec.parameterSetTypes : std::vector<int>{});

        const auto nals = testing::splitAccessUnit(frame.accessUnit, hevc);
        // The split gives nothing when the length prefixes do not cover the access unit exactly.
        ASSERT_TRUE(nals.has_value()) << "lengths do not add up";
        bool idr = false;
        for (const auto& nal : *nals) {
            EXPECT_EQ(codec.allParameterSetTypes.count(nal.type), 0u) << "parameter set left in the access unit";
            // A picture may have several slices; one IDR slice is enough to set this.
            idr = idr || codec.keyframeSliceTypes.count(nal.type) > 0;
        }
        EXPECT_EQ(idr, forced) << "every keyframe is an IDR picture, and only keyframes are";
    }
}

TEST_P(VideoEncoderStream, FFmpegDecodesTheRebuiltStream) {
    const auto entries = encodeAll();
    ASSERT_EQ(entries.size(), std::size_t(frameCount));
    const auto pictures = decodeFrom(entries, 0);
    expectMatchesSources(pictures, 0);
    // A failed size check inside expectMatchesSources() leaves only that helper, so the size is
    // checked again before picture 5 is read.
    ASSERT_EQ(pictures.size(), std::size_t(frameCount));
    // The pattern tells neighbouring frames apart: a frame out of place would fail the threshold.
    EXPECT_LT(testing::psnr(pictures[5].bgra, sources_[6]), h264Case.minimumPsnr);
}

TEST_P(VideoEncoderStream, ALaterKeyframeDecodesFromCold) {
    const auto entries = encodeAll();
    ASSERT_EQ(entries.size(), std::size_t(frameCount));
    // Expects 14 pictures, frames 10 to 23; the start at 17 expects 7.
    expectMatchesSources(decodeFrom(entries, 10), 10);
    expectMatchesSources(decodeFrom(entries, 17), 17);
}

TEST_P(VideoEncoderStream, ColoursUseVideoRangeBt709) {
    // Pure red in BT.709 video range: Y 16 + 219 × 0.2126, Cb 128 − 224 × 0.1146, Cr 240.
    const auto encoder = VideoEncoder::make({{128, 128}, 30, 2'000'000, 30.0, GetParam().fullColor});
    Completions completions;
    ASSERT_NO_THROW(encoder->encode(testing::solid(128, 128, 255, 0, 0), 1, true, completions.completion()));
    ASSERT_TRUE(completions.waitFor(1));
    const EncodedFrame frame = *completions.entries()[0].frame;

    ReferenceDecoder decoder(GetParam().codec == VideoCodec::hevc);
    auto pictures = decoder.decode(testing::annexB(frame.parameterSets, frame.accessUnit));
    for (auto& picture : decoder.flush()) {
        pictures.push_back(std::move(picture));
    }
    ASSERT_EQ(pictures.size(), 1u);
    // centre holds Y, Cb and Cr. The formulas give 62.6, 102.3 and 240, and the leeway of 2 allows
    // for rounding and coding loss. Full range would put Y near 54 and the BT.601 matrix near 81,
    // both well outside it.
    EXPECT_NEAR(pictures[0].centre[0], 63, 2);
    EXPECT_NEAR(pictures[0].centre[1], 102, 2);
    EXPECT_NEAR(pictures[0].centre[2], 240, 2);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncoderStream, ::testing::Values(h264Case, h264ThoroughCase, hevcCase),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace amberglade

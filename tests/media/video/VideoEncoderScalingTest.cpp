#include "EncoderHarness.h"
#include "ReferenceDecoder.h"
#include "TestPattern.h"

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <ostream>
#include <string>

namespace amberglade {
namespace {

using testing::Completions;
using testing::DecodedPicture;
using testing::ReferenceDecoder;

constexpr StreamSize streamSize{320, 192};

// The source scaled to the stream's size by FFmpeg on its own, in RGB, as a viewer of the display
// would want to see it at that size.
PixelBuffer scaledByFFmpeg(const PixelBuffer& source, StreamSize size) {
    PixelBuffer scaled = PixelBuffer::allocate(size.width, size.height);
    SwsContext* sws = sws_getContext(source.width(), source.height(), AV_PIX_FMT_BGRA, size.width, size.height,
                                     AV_PIX_FMT_BGRA, SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    const std::uint8_t* from[4] = {source.bytes(), nullptr, nullptr, nullptr};
    const int fromStride[4] = {static_cast<int>(source.bytesPerRow()), 0, 0, 0};
    std::uint8_t* to[4] = {scaled.mutableBytes(), nullptr, nullptr, nullptr};
    const int toStride[4] = {static_cast<int>(scaled.bytesPerRow()), 0, 0, 0};
    sws_scale(sws, from, fromStride, 0, source.height(), to, toStride);
    sws_freeContext(sws);
    return scaled;
}

// The floors are those of the full-size stream test: H.264 reaches about 37 dB on this pattern,
// HEVC 4:4:4 about 50 dB. A picture cropped instead of scaled, stretched the wrong way, or with
// slices out of place puts the pattern's blocks elsewhere and falls far below.
struct ScalingCase {
    const char* name;
    bool fullColor;
    VideoCodec codec;
    StreamSize source;
    double minimumPsnr;
};

void PrintTo(const ScalingCase& scaling, std::ostream* out) { *out << scaling.name; }

const ScalingCase scalingCases[] = {
    {"H264_Half", false, VideoCodec::h264, {640, 384}, 32.0},
    {"H264_TwoThirds", false, VideoCodec::h264, {480, 288}, 32.0},
    {"H264_Larger", false, VideoCodec::h264, {240, 144}, 32.0},
    {"HEVC444_Half", true, VideoCodec::hevc, {640, 384}, 42.0},
    {"HEVC444_TwoThirds", true, VideoCodec::hevc, {480, 288}, 42.0},
};

class VideoEncoderScaling : public ::testing::TestWithParam<ScalingCase> {};

TEST_P(VideoEncoderScaling, ScaledFramesDecodeToTheSourceScaledByFFmpeg) {
    const ScalingCase& scaling = GetParam();
    constexpr int frameCount = 6;
    const auto encoder = VideoEncoder::make({streamSize, 30, 2'000'000, 30.0, scaling.fullColor});
    ASSERT_EQ(encoder->isFullColor(), scaling.fullColor);

    std::vector<PixelBuffer> references;
    Completions completions;
    for (int i = 0; i < frameCount; ++i) {
        const PixelBuffer source = testing::movingPattern(scaling.source.width, scaling.source.height, i);
        references.push_back(scaledByFFmpeg(source, streamSize));
        // The pixels alone, at their own size, are not a frame of this encoder.
        EXPECT_THROW(encoder->encode(source, 1, false, completions.completion()), VideoEncoderError);
        ASSERT_NO_THROW(encoder->encode(source.withScaledSize(streamSize), 1'000'000'000 + std::uint64_t(i), i == 0,
                                        completions.completion()));
        ASSERT_TRUE(completions.waitFor(std::size_t(i) + 1));
    }

    ReferenceDecoder decoder(scaling.codec == VideoCodec::hevc);
    std::vector<DecodedPicture> pictures;
    for (const auto& entry : completions.entries()) {
        ASSERT_TRUE(entry.frame.has_value());
        for (auto& picture : decoder.decode(testing::annexB(entry.frame->parameterSets, entry.frame->accessUnit))) {
            pictures.push_back(std::move(picture));
        }
    }
    for (auto& picture : decoder.flush()) {
        pictures.push_back(std::move(picture));
    }
    EXPECT_EQ(decoder.errors(), 0);
    ASSERT_EQ(pictures.size(), std::size_t(frameCount));
    for (int i = 0; i < frameCount; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(pictures[i].width, streamSize.width);
        EXPECT_EQ(pictures[i].height, streamSize.height);
        EXPECT_EQ(pictures[i].colorSpace, "bt709");
        EXPECT_FALSE(pictures[i].fullRange);
        EXPECT_GE(testing::psnr(pictures[i].bgra, references[i]), scaling.minimumPsnr);
    }
    // The floor tells pictures apart: the same pattern two frames on scores well below it.
    EXPECT_LT(testing::psnr(pictures[1].bgra, references[3]), scaling.minimumPsnr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, VideoEncoderScaling, ::testing::ValuesIn(scalingCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace amberglade

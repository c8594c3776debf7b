#include "amberglade/session/VideoEncoder.h"
#include "amberglade/video/H264.h"

#include <gtest/gtest.h>

namespace amberglade {
namespace {

const Bytes unit = {0, 0, 0, 2, 0x65, 0x88};
const std::vector<Bytes> sets = {{0x67, 0x42, 0x00, 0x1e}, {0x68, 0xce, 0x38, 0x80}};

SampleBuffer sample(bool keyframe, bool withFormat) {
    SampleBuffer buffer;
    buffer.dataBuffer = BlockBuffer::referencing(unit);
    if (withFormat) {
        buffer.formatDescription = H264::formatDescription(sets);
    }
    SampleAttachments attachments;
    if (!keyframe) {
        attachments.emplace(SampleAttachmentKey::notSync, true);
    }
    buffer.sampleAttachments = std::vector<SampleAttachments>{attachments};
    return buffer;
}

std::vector<std::optional<EncodedFrame>> outputs(std::int32_t status, std::uint32_t flags, const SampleBuffer* buffer) {
    std::vector<std::optional<EncodedFrame>> calls;
    VideoEncoder::output(status, flags, buffer, 77, StreamConfiguration::Codec::hevc,
                         [&](std::optional<EncodedFrame> frame) { calls.push_back(std::move(frame)); });
    return calls;
}

TEST(VideoEncoderOutput, UnusableOutputsCompleteWithNone) {
    const SampleBuffer keyframe = sample(true, true);
    SampleBuffer noData = keyframe;
    noData.dataBuffer.reset();
    struct Case {
        const char* name;
        std::int32_t status;
        std::uint32_t flags;
        const SampleBuffer* buffer;
    };
    for (const Case& c : {Case{"failed", -12911, 0, &keyframe}, Case{"dropped", 0, EncodeInfo::frameDropped, &keyframe},
                          Case{"no sample", 0, 0, nullptr}, Case{"no data block", 0, 0, &noData}}) {
        const auto calls = outputs(c.status, c.flags, c.buffer);
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_FALSE(calls[0].has_value()) << c.name;
    }
}

TEST(VideoEncoderOutput, ParameterSetsGoOnlyWithKeyframes) {
    struct Case {
        const char* name;
        bool keyframe;
        bool withFormat;
        std::vector<Bytes> parameterSets;
    };
    for (const Case& c : {Case{"keyframe", true, true, sets}, Case{"later frame", false, true, {}},
                          Case{"keyframe without format", true, false, {}}}) {
        const SampleBuffer buffer = sample(c.keyframe, c.withFormat);
        const auto calls = outputs(0, 0, &buffer);
        ASSERT_EQ(calls.size(), 1u) << c.name;
        ASSERT_TRUE(calls[0].has_value()) << c.name;
        EXPECT_EQ(*calls[0], (EncodedFrame{unit, c.keyframe, c.parameterSets, 77, StreamConfiguration::Codec::hevc}))
            << c.name;
    }
}

}  // namespace
}  // namespace amberglade

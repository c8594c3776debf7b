/*
 * Feeds AudioEncoder PCM that is not in the wire format and checks the 48 kHz stereo float blocks
 * it makes. A fake packet encoder stands in for the codec and writes each block it takes into a
 * log shared with the fixture, so the tests judge samples, not compressed bytes. They cover
 * integer samples already at the wire rate, a tone resampled across many small buffers, and a
 * change of format in mid-stream.
 */
#include "FakePacketEncoder.h"
#include "ToneAnalysis.h"

#include "amberglade/audio/AudioEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace amberglade {
namespace {

using testing::FakePacketEncoder;
using testing::PacketEncoderLog;

std::vector<float> joined(const std::vector<std::vector<float>>& blocks) {
    std::vector<float> all;
    for (const auto& block : blocks) all.insert(all.end(), block.begin(), block.end());
    return all;
}

// Non-interleaved float buffer holding `left` and `right`.
PcmBuffer planarFloat(double sampleRate, const std::vector<float>& left, const std::vector<float>& right) {
    // Capacity and frame count come from `left` alone, so `right` must be just as long.
    auto buffer = PcmBuffer::make(AudioFormat{AudioFormat::SampleType::float32, sampleRate, 2, false},
                                  static_cast<std::uint32_t>(left.size()));
    std::memcpy(buffer->floatChannelData(0), left.data(), left.size() * sizeof(float));
    std::memcpy(buffer->floatChannelData(1), right.data(), right.size() * sizeof(float));
    buffer->setFrameLength(static_cast<std::uint32_t>(left.size()));
    return std::move(*buffer);
}

class AudioEncoderConversion : public ::testing::Test {
protected:
    // Declared before `encoder`, because members are built in this order and the fake takes its
    // share of the log while the encoder is being built.
    std::shared_ptr<PacketEncoderLog> log = std::make_shared<PacketEncoderLog>();
    AudioEncoder encoder{std::make_unique<FakePacketEncoder>(log, 1)};
};

TEST_F(AudioEncoderConversion, InterleavedIntegersAtTheWireRateKeepEverySample) {
    auto buffer = PcmBuffer::make(AudioFormat{AudioFormat::SampleType::int16, 48'000, 2, true}, 960);
    auto* samples = reinterpret_cast<std::int16_t*>(buffer->planeData(0));
    for (int i = 0; i < 960; ++i) {
        // The largest value is 959 * 32 = 30,688, which still fits 16 bits. The right channel is
        // the negative of the left, so swapped channels or a lost sign would show.
        samples[2 * i] = static_cast<std::int16_t>(i * 32);
        samples[2 * i + 1] = static_cast<std::int16_t>(-i * 32);
    }
    buffer->setFrameLength(960);

    const auto packets = encoder.encode(*buffer, 1'000);

    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].time, 1'000u);
    for (int i : {0, 1, 500, 959}) {
        // Integers scale by 32,768: frame 500 holds 16,000 and must read 0.48828125.
        EXPECT_FLOAT_EQ(log->leftBlocks[0][i], i * 32 / 32768.0f) << i;
        EXPECT_FLOAT_EQ(log->rightBlocks[0][i], -i * 32 / 32768.0f) << i;
    }
}

// A converter made anew for each buffer would lose its filter's history every 10 ms: the joins
// would click and frames would go missing. One kept converter gives a clean, complete tone.
TEST_F(AudioEncoderConversion, ResampledBuffersJoinIntoOneCleanTone) {
    constexpr double amplitude = 0.5;
    constexpr std::size_t buffers = 150;  // 1.5 s in 10 ms buffers
    std::size_t packetCount = 0;
    for (std::size_t i = 0; i < buffers; ++i) {
        // The first frame moves on by 320 each time, so the tone's phase runs unbroken across the
        // inputs and any jump in the output comes from the encoder.
        const auto tone = testing::sine(1'000, amplitude, 32'000, 320, i * 320);
        packetCount += encoder.encode(planarFloat(32'000, tone, tone), i * 10'000'000).size();
    }

    // 72,000 frames at 48 kHz less the resampler's short delay.
    EXPECT_EQ(packetCount, 74u);
    const auto left = joined(log->leftBlocks);
    // Leaves out the first block, where the resampler's filter is still filling.
    const std::span<const float> settled(left.data() + 960, left.size() - 960);
    EXPECT_NEAR(testing::dominantFrequency(settled, 48'000), 1'000, 1);
    EXPECT_NEAR(testing::amplitudeAt(settled, 1'000, 48'000), amplitude, 0.01);
    // A sine changes fastest at its zero crossings, here by about 0.065 per sample. A click at a
    // join would exceed that by more than the 10% allowed below.
    const double steepest = 2 * std::numbers::pi * 1'000 * amplitude / 48'000;
    double biggestStep = 0;
    for (std::size_t i = 1; i < settled.size(); ++i) {
        biggestStep = std::max(biggestStep, double(std::abs(settled[i] - settled[i - 1])));
    }
    EXPECT_LT(biggestStep, steepest * 1.1);
}

TEST_F(AudioEncoderConversion, NewInputFormatGetsItsOwnConverter) {
    const auto tone = testing::sine(1'000, 0.5, 32'000, 3'200);
    // The right channel is silent at first, so a tone found there later can only come from the
    // mono input.
    const auto silence = std::vector<float>(3'200, 0.0f);
    encoder.encode(planarFloat(32'000, tone, silence), 0);

    // Mono at 16 kHz: half the frames per second, one channel spread to both sides.
    auto mono = PcmBuffer::make(AudioFormat{AudioFormat::SampleType::float32, 16'000, 1, false}, 3'200);
    const auto monoTone = testing::sine(500, 0.5, 16'000, 3'200);
    std::memcpy(mono->floatChannelData(0), monoTone.data(), monoTone.size() * sizeof(float));
    mono->setFrameLength(3'200);
    const std::size_t blocksBefore = log->leftBlocks.size();
    encoder.encode(*mono, 100'000'000);

    // 3,200 frames at 16 kHz are 200 ms, or ten blocks; asking for eight leaves room for the
    // resampler's delay.
    ASSERT_GE(log->leftBlocks.size(), blocksBefore + 8);
    const auto& lastLeft = log->leftBlocks.back();
    const auto& lastRight = log->rightBlocks.back();
    EXPECT_NEAR(testing::dominantFrequency(lastLeft, 48'000), 500, 5);
    EXPECT_GT(testing::amplitudeAt(lastLeft, 500, 48'000), 0.3);
    EXPECT_NEAR(testing::amplitudeAt(lastRight, 500, 48'000), testing::amplitudeAt(lastLeft, 500, 48'000), 0.01);
}

}  // namespace
}  // namespace amberglade

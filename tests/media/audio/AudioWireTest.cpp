/*
 * Checks the limits of the PCM types that the audio code builds on: which rates and channel counts
 * give a wire format, how large a buffer may be, and how many frames it may claim to hold. Bad
 * requests come back as an empty result, not as an exception.
 */
#include "amberglade/audio/AudioWire.h"
#include "amberglade/audio/PcmBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace amberglade {
namespace {

TEST(AudioWire, PcmIsFloatNonInterleaved) {
    const auto format = AudioWire::pcm(AudioWire::sampleRate, AudioWire::channels);
    ASSERT_TRUE(format);
    EXPECT_EQ(*format, (AudioFormat{AudioFormat::SampleType::float32, 48'000, 2, false}));
    EXPECT_EQ(format->planeCount(), 2u);
}

TEST(AudioWire, PcmRefusesUnusableRatesAndChannelCounts) {
    const struct {
        double rate;
        std::int64_t channels;
    } refused[] = {
        {0, 2},      {-48'000, 2}, {std::nan(""), 2}, {std::numeric_limits<double>::infinity(), 2},
        {48'000, 0}, {48'000, -1}, {48'000, 65},      {48'000, std::int64_t{1} << 32},
    };
    for (const auto& ask : refused) {
        EXPECT_FALSE(AudioWire::pcm(ask.rate, ask.channels)) << ask.rate << " Hz, " << ask.channels << " channels";
    }
}

TEST(PcmBuffer, RefusesBuffersTooLargeToMake) {
    const AudioFormat wide{AudioFormat::SampleType::float64, 48'000, 64, false};
    // 64 channels of 8 bytes for 4,294,967,295 frames would need about 2.2 TB.
    EXPECT_FALSE(PcmBuffer::make(wide, 0xFFFF'FFFF));
    EXPECT_TRUE(PcmBuffer::make(wide, 4'096));
}

TEST(PcmBuffer, FrameLengthStaysWithinCapacity) {
    auto buffer = PcmBuffer::make(*AudioWire::pcm(48'000, 2), 960);
    ASSERT_TRUE(buffer);
    // A length beyond the capacity is cut to it, here from 2,000 to 960.
    buffer->setFrameLength(2'000);
    EXPECT_EQ(buffer->frameLength(), 960u);
}

}  // namespace
}  // namespace amberglade

/*
 * Checks which stream configurations the decoder accepts, the PCM format it reports, and what it
 * returns for good, broken and oversized packets. Real packets are encoded on the spot by libopus
 * at 48 kHz stereo, so the tests that decode them use that same rate and channel count. A bad
 * configuration must throw from the constructor, while a bad packet only makes decode return an
 * empty result.
 */
#include "amberglade/audio/AudioCodecError.h"
#include "amberglade/audio/AudioDecoder.h"
#include "amberglade/audio/AudioWire.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <memory>
#include <vector>

namespace amberglade {
namespace {

AudioConfiguration opusConfiguration(std::uint32_t sampleRate, std::uint8_t channels, std::uint32_t framesPerPacket) {
    return AudioConfiguration{AudioConfiguration::Codec::opus, sampleRate, channels, framesPerPacket, Bytes{}};
}

// One Opus packet of `frames` frames of quiet noise, straight from libopus.
Bytes opusPacket(int frames) {
    // Receives the encoder's creation status, which is not read afterwards.
    int status = 0;
    std::unique_ptr<OpusEncoder, void (*)(OpusEncoder*)> encoder(
        opus_encoder_create(48'000, 2, OPUS_APPLICATION_AUDIO, &status), opus_encoder_destroy);
    // Opus counts frames per channel, so interleaved stereo needs two floats for each: 480 frames
    // take 960 floats.
    std::vector<float> pcm(static_cast<std::size_t>(frames) * 2);
    // Repeatable values from -0.1 to 0.099; sample 1 gives 7919 % 200 = 119, hence 0.019.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<float>((i * 7919 % 200) / 1000.0 - 0.1);
    Bytes packet(8'000);
    const int length =
        opus_encode_float(encoder.get(), pcm.data(), frames, packet.data(), static_cast<int>(packet.size()));
    // libopus reports failure as a negative length; clamping it to 0 yields an empty packet
    // instead of a huge size after the cast.
    packet.resize(static_cast<std::size_t>(std::max(length, 0)));
    return packet;
}

struct RefusedConfiguration {
    const char* why;
    AudioConfiguration configuration;
};

TEST(AudioDecoder, RefusesConfigurationsItCannotDecodeSafely) {
    // At 48 kHz, 120 ms is 48,000 × 0.12 = 5,760 frames, so 5,761 is the first count over the
    // limit.
    const std::vector<RefusedConfiguration> cases{
        {"another codec", {AudioConfiguration::Codec{2}, 48'000, 2, 960, {}}},
        {"no frames per packet", opusConfiguration(48'000, 2, 0)},
        {"more than 120 ms per packet", opusConfiguration(48'000, 2, 5'761)},
        {"the largest frame count", opusConfiguration(48'000, 2, 0xFFFF'FFFF)},
        {"a rate Opus does not have", opusConfiguration(44'100, 2, 960)},
        {"no rate", opusConfiguration(0, 2, 960)},
        {"no channels", opusConfiguration(48'000, 0, 960)},
        {"three channels", opusConfiguration(48'000, 3, 960)},
    };
    for (const auto& refused : cases) {
        try {
            AudioDecoder decoder(refused.configuration);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << refused.why;
        } catch (const AudioCodecError& error) {
            EXPECT_EQ(error.kind, AudioCodecError::Kind::unsupported) << refused.why;
        }
    }
}

TEST(AudioDecoder, OutputFormatFollowsTheConfiguration) {
    EXPECT_EQ(AudioDecoder(opusConfiguration(48'000, 2, 5'760)).format(), *AudioWire::pcm(48'000, 2));
    EXPECT_EQ(AudioDecoder(opusConfiguration(24'000, 1, 480)).format(), *AudioWire::pcm(24'000, 1));
}

TEST(AudioDecoder, GivesNothingForEmptyOrBrokenPackets) {
    AudioDecoder decoder(opusConfiguration(48'000, 2, 960));
    EXPECT_FALSE(decoder.decode({}));
    // Code 3 announces its frame count in the second byte; zero frames is invalid.
    EXPECT_FALSE(decoder.decode(Bytes{0x03, 0x00}));
    // Code 1 needs two frames of equal size: an odd remainder cannot split.
    EXPECT_FALSE(decoder.decode(Bytes{0x01, 0x10, 0x20, 0x30}));
}

TEST(AudioDecoder, RefusesPacketsLongerThanTheStreamAnnounced) {
    // The same 120 ms packet goes to both decoders, so only the announced packet length can
    // explain the different outcomes.
    const Bytes longPacket = opusPacket(5'760);
    ASSERT_FALSE(longPacket.empty());

    AudioDecoder shortStream(opusConfiguration(48'000, 2, 960));
    EXPECT_FALSE(shortStream.decode(longPacket));

    AudioDecoder longStream(opusConfiguration(48'000, 2, 5'760));
    const auto pcm = longStream.decode(longPacket);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->frameLength(), 5'760u);
    EXPECT_EQ(pcm->frameCapacity(), 5'760u);
}

// Length follows the packet (480 frames, 10 ms) while capacity follows the configuration (960).
TEST(AudioDecoder, ShortPacketFillsPartOfTheBuffer) {
    AudioDecoder decoder(opusConfiguration(48'000, 2, 960));
    const auto pcm = decoder.decode(opusPacket(480));
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->frameLength(), 480u);
    EXPECT_EQ(pcm->frameCapacity(), 960u);
}

}  // namespace
}  // namespace amberglade

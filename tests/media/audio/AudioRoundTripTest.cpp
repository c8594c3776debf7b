/*
 * Sends a stereo tone through the real Opus encoder and checks that it survives decoding. SetUp
 * runs before each test and leaves the packets and their configuration in the fixture. One test
 * checks the packets' times and sizes; the other two decode them, with AudioDecoder and with
 * FFmpeg, and hand the collected sound to `expectTone`, which measures frequency, amplitude and
 * power.
 */
#include "ToneAnalysis.h"

#include "amberglade/audio/AudioDecoder.h"
#include "amberglade/audio/AudioEncoder.h"
#include "amberglade/audio/AudioWire.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cstring>

namespace amberglade {
namespace {

// The two channels differ in loudness so that swapping or mixing them fails the amplitude checks.
constexpr double leftAmplitude = 0.5;
constexpr double rightAmplitude = 0.25;
// Three seconds in nanoseconds; a start other than zero shows whether packet times really follow
// the input's.
constexpr std::uint64_t startTime = 3'000'000'000;

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;

    void append(const float* l, const float* r, std::size_t frames) {
        left.insert(left.end(), l, l + frames);
        right.insert(right.end(), r, r + frames);
    }
};

// One second of a 1 kHz tone, louder on the left, fed in 1,024-frame buffers as capture delivers it.
class AudioRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        // Lives only for this call. The 128 frames that do not fill a last packet go with it.
        AudioEncoder encoder(128'000);
        configuration = encoder.configuration();
        // Not a multiple of 960, so most packets draw on two buffers.
        constexpr std::uint32_t chunk = 1'024;
        for (std::uint32_t start = 0; start < 48'000; start += chunk) {
            auto buffer = PcmBuffer::make(*AudioWire::pcm(48'000, 2), chunk);
            const auto left = testing::sine(1'000, leftAmplitude, 48'000, chunk, start);
            const auto right = testing::sine(1'000, rightAmplitude, 48'000, chunk, start);
            std::memcpy(buffer->floatChannelData(0), left.data(), chunk * sizeof(float));
            std::memcpy(buffer->floatChannelData(1), right.data(), chunk * sizeof(float));
            buffer->setFrameLength(chunk);
            // Widened to 64 bits because the product passes 32 bits at once, and multiplied before
            // dividing to keep the precision: start 1,024 gives 21,333,333 ns.
            const std::uint64_t time = startTime + std::uint64_t{start} * 1'000'000'000 / 48'000;
            for (auto& packet : encoder.encode(*buffer, time)) packets.push_back(std::move(packet));
        }
    }

    // Skips the codec's start-up so only the settled tone is measured.
    static void expectTone(const Stereo& sound) {
        // Must come before the spans below: with fewer than 4,800 samples the unsigned subtraction
        // would wrap. The limit also leaves at least 100 ms to measure.
        ASSERT_GT(sound.left.size(), 9'600u);
        const std::span<const float> left(sound.left.data() + 4'800, sound.left.size() - 4'800);
        const std::span<const float> right(sound.right.data() + 4'800, sound.right.size() - 4'800);
        EXPECT_NEAR(testing::dominantFrequency(left, 48'000), 1'000, 2);
        EXPECT_NEAR(testing::dominantFrequency(right, 48'000), 1'000, 2);
        EXPECT_NEAR(testing::amplitudeAt(left, 1'000, 48'000), leftAmplitude, leftAmplitude * 0.05);
        EXPECT_NEAR(testing::amplitudeAt(right, 1'000, 48'000), rightAmplitude, rightAmplitude * 0.05);
        // Little besides the tone: its power is nearly all the signal's power.
        EXPECT_NEAR(testing::rms(left), leftAmplitude / std::sqrt(2.0), leftAmplitude * 0.05);
    }

    AudioConfiguration configuration;
    std::vector<AudioEncoder::Packet> packets;
};

TEST_F(AudioRoundTrip, PacketsAre20MillisecondsApartFromTheFirstCaptureTime) {
    // 47 buffers of 1,024 frames make 48,128 frames: 50 whole packets.
    ASSERT_EQ(packets.size(), 50u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // The times match exactly although most input times are rounded down: buffers and packets
        // next line up at frame 15,360, which is a whole 320 ms.
        EXPECT_EQ(packets[i].time, startTime + i * 20'000'000) << i;
        EXPECT_FALSE(packets[i].data.empty());
        // 1,275 bytes is the most a single Opus frame can take.
        EXPECT_LE(packets[i].data.size(), 1'275u);
    }
}

TEST_F(AudioRoundTrip, OurDecoderRestoresTheTone) {
    // Set up from the configuration alone. One decoder takes all packets in order, because Opus
    // carries state from each packet to the next.
    AudioDecoder decoder(configuration);
    EXPECT_EQ(decoder.format(), *AudioWire::pcm(48'000, 2));
    Stereo sound;
    for (const auto& packet : packets) {
        auto pcm = decoder.decode(packet.data);
        ASSERT_TRUE(pcm);
        ASSERT_EQ(pcm->frameLength(), 960u);
        sound.append(pcm->floatChannelData(0), pcm->floatChannelData(1), pcm->frameLength());
    }
    expectTone(sound);
}

// FFmpeg's own Opus decoder shares no code with libopus: it checks that the packets are real Opus.
TEST_F(AudioRoundTrip, FfmpegsNativeOpusDecoderRestoresTheTone) {
    // Looked up by name, because a search by codec ID could return FFmpeg's wrapper around libopus
    // and the check would lose its point.
    const AVCodec* codec = avcodec_find_decoder_by_name("opus");
    ASSERT_NE(codec, nullptr);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    // There is no container to supply these, so rate and channel layout are set by hand before the
    // codec is opened.
    context->sample_rate = 48'000;
    av_channel_layout_default(&context->ch_layout, 2);
    ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();

    Stereo sound;
    // Takes frames until the decoder asks for more input or reports its end. The format check
    // matters because planar float is what makes `data[0]` the left channel and `data[1]` the
    // right.
    auto receiveAll = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            ASSERT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
            sound.append(reinterpret_cast<const float*>(frame->data[0]), reinterpret_cast<const float*>(frame->data[1]),
                         static_cast<std::size_t>(frame->nb_samples));
        }
    };
    for (auto& opusPacket : packets) {
        // The packet just points at bytes that `packets` owns.
        packet->data = opusPacket.data.data();
        packet->size = static_cast<int>(opusPacket.data.size());
        ASSERT_EQ(avcodec_send_packet(context, packet), 0);
        receiveAll();
    }
    // A null packet tells the decoder that the stream is over, so it gives out any frames it still
    // holds.
    avcodec_send_packet(context, nullptr);
    receiveAll();

    av_frame_free(&frame);
    // Lets go of the borrowed bytes before the packet itself is freed.
    packet->data = nullptr;
    packet->size = 0;
    av_packet_free(&packet);
    avcodec_free_context(&context);

    expectTone(sound);
}

}  // namespace
}  // namespace amberglade

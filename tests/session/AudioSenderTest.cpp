/*
 * Checks how AudioSender turns PCM buffers into configuration and frame messages, and when it
 * holds them back. The fixture gives the sender a recording outlet and an encoder factory that
 * counts its calls and can be told to fail. A test switches sound on, submits tones and calls
 * settle, which runs the queued work and copies the outlet's messages into `sent`. Until settle
 * runs, `sent` still shows the earlier state.
 */
#include "amberglade/session/AudioSender.h"

#include "RecordingOutlet.h"

#include "amberglade/audio/AudioCodecError.h"
#include "amberglade/audio/AudioWire.h"
#include "amberglade/core/Log.h"

#include <gtest/gtest.h>

#include <cmath>

namespace amberglade {

using namespace amberglade::session;

namespace {

// Fills both channels with a 1 kHz sine. One period is 48 samples, so the lengths used here, 480,
// 960 and 1920, hold whole periods and successive buffers join without a jump.
PcmBuffer tone(std::uint32_t frames) {
    auto buffer = PcmBuffer::make(*AudioWire::pcm(AudioWire::sampleRate, AudioWire::channels), frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t channel = 0; channel < 2; ++channel) {
        float* samples = buffer->floatChannelData(channel);
        for (std::uint32_t i = 0; i < frames; ++i) samples[i] = 0.3f * std::sin(2 * M_PI * 1000 * i / 48000.0);
    }
    return *buffer;
}

struct SoundFeed : ::testing::Test {
    Runtime runtime{Runtime::Options{0, nullptr}};
    testing::RecordingOutlet outlet;
    // What the sender sent, as of the last `settle`.
    std::vector<Message> sent;
    // Counts attempts, not successes, because the factory adds one before it may throw.
    int encodersMade = 0;
    bool failEncoder = false;
    // The factory uses the counter and the flag through `this`. Both are declared above the
    // sender, so they outlive it.
    std::shared_ptr<AudioSender> sender =
        AudioSender::make(outlet.outlet(), runtime, [this]() -> std::unique_ptr<AudioEncoder> {
            ++encodersMade;
            if (failEncoder) throw AudioCodecError(AudioCodecError::Kind::unsupported);
            return std::make_unique<AudioEncoder>(AudioSender::bitRate);
        });

    void settle() {
        runtime.runUntilIdle();
        // Replaces the list with the whole history, so checks after several settles still see the
        // earlier messages.
        sent = outlet.messages();
    }
    std::vector<std::uint64_t> frameSequences() const {
        std::vector<std::uint64_t> sequences;
        for (const auto& m : sent)
            if (auto* frame = std::get_if<AudioFrame>(&m)) sequences.push_back(frame->sequence);
        return sequences;
    }
};

TEST_F(SoundFeed, ConfigurationPrecedesTheFirstFrameWhichCarriesTheCaptureTime) {
    sender->setEnabled(true);
    // 960 frames at 48,000 a second are 20 ms, exactly one packet, so one frame message follows
    // the configuration.
    sender->submit(tone(960), 5'000'000'000);
    settle();

    ASSERT_EQ(sent.size(), 2u);
    const auto* configuration = std::get_if<AudioConfiguration>(&sent[0]);
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->sampleRate, 48'000u);
    EXPECT_EQ(configuration->channels, 2);
    EXPECT_EQ(configuration->framesPerPacket, 960u);
    const auto* frame = std::get_if<AudioFrame>(&sent[1]);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequence, 1u);
    EXPECT_EQ(frame->captureTime, 5'000'000'000u);
    EXPECT_FALSE(frame->data.empty());
}

TEST_F(SoundFeed, HalfAPacketSendsOnlyTheConfiguration) {
    sender->setEnabled(true);
    sender->submit(tone(480), 1);
    settle();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<AudioConfiguration>(sent[0]));
}

TEST_F(SoundFeed, BackedUpStreamDropsPacketsWithoutTakingNumbers) {
    sender->setEnabled(true);
    sender->submit(tone(960), 0);
    settle();
    // With 25 packets pending the next one is dropped, and with 24 it goes out, which pins the
    // limit from both sides. Settling in between makes each submit meet its own backlog.
    outlet.setPendingAudio(25);
    sender->submit(tone(960), 20'000'000);
    settle();
    outlet.setPendingAudio(24);
    sender->submit(tone(960), 40'000'000);
    settle();
    // The dropped packet leaves no gap: the one captured at 40 ms gets number 2.
    EXPECT_EQ(frameSequences(), (std::vector<std::uint64_t>{1, 2}));
    const auto& last = std::get<AudioFrame>(sent.back());
    EXPECT_EQ(last.captureTime, 40'000'000u);
}

TEST_F(SoundFeed, TurningSoundBackOnStartsANewEncoderAndNumbersContinue) {
    sender->setEnabled(true);
    // 1920 frames make two packets, so the order is configuration, 1, 2, configuration, 3, and the
    // second configuration sits at index 3.
    sender->submit(tone(1920), 0);
    sender->setEnabled(false);
    sender->submit(tone(960), 1);  // while off: dropped, no encoder
    sender->setEnabled(true);
    sender->submit(tone(960), 2);
    settle();

    EXPECT_EQ(encodersMade, 2);
    EXPECT_EQ(frameSequences(), (std::vector<std::uint64_t>{1, 2, 3}));
    int configurations = 0;
    for (const auto& m : sent) configurations += std::holds_alternative<AudioConfiguration>(m);
    EXPECT_EQ(configurations, 2);
    EXPECT_TRUE(std::holds_alternative<AudioConfiguration>(sent[3]));
}

TEST_F(SoundFeed, BuffersWhileOffStartNoEncoder) {
    sender->submit(tone(960), 0);
    settle();
    EXPECT_EQ(encodersMade, 0);
    EXPECT_TRUE(sent.empty());
}

TEST_F(SoundFeed, EncoderThatCannotStartTurnsSoundOffUntilAskedAgain) {
    Log::startRecording();
    failEncoder = true;
    sender->setEnabled(true);
    sender->submit(tone(960), 0);
    sender->submit(tone(960), 1);
    settle();
    // The second buffer causes no new attempt, because the failure has already switched sound off.
    EXPECT_EQ(encodersMade, 1);
    EXPECT_TRUE(sent.empty());
    bool logged = false;
    for (const auto& record : Log::recorded())
        logged |= record.category == "Encoding" && record.message.starts_with("Sound encoder failed to start");
    EXPECT_TRUE(logged);
    Log::stopRecording();

    failEncoder = false;
    // Sound was not switched off by the test, yet asking again is what allows another attempt. The
    // failed one used up no sequence number.
    sender->setEnabled(true);
    sender->submit(tone(960), 2);
    settle();
    EXPECT_EQ(frameSequences(), (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace amberglade

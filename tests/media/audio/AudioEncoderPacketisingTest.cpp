/*
 * Checks how AudioEncoder cuts PCM of varying lengths into 960-frame blocks and which time each
 * packet gets. The inputs carry frame numbers as samples and the fake packet encoder logs every
 * block it takes, so a lost, repeated or misplaced frame shows up as a wrong number. Further tests
 * follow the calls made to the packet encoder, including failed blocks and input that cannot be
 * converted, and the configuration the encoder reports.
 */
#include "FakePacketEncoder.h"

#include "amberglade/audio/AudioCodecError.h"
#include "amberglade/audio/AudioEncoder.h"

#include <gtest/gtest.h>

#include <string>

namespace amberglade {
namespace {

using testing::FakePacketEncoder;
using testing::PacketEncoderLog;

// Times are in nanoseconds. U lies two seconds after T, far more than any input here lasts, so a
// packet's time shows which input it was counted from.
constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t T = 7'000 * ms;
constexpr std::uint64_t U = 9'000 * ms;

// Wire PCM whose left samples count frames from `firstFrame` and right samples count down, so
// every block shows which frames it holds.
PcmBuffer numberedFrames(std::uint32_t frames, std::uint32_t firstFrame) {
    auto buffer = PcmBuffer::make(*AudioWire::pcm(48'000, 2), frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // A float holds whole numbers exactly up to 2^24, and the highest frame number used here
        // is 10,559, so the tests can compare with plain equality.
        buffer->floatChannelData(0)[i] = static_cast<float>(firstFrame + i);
        buffer->floatChannelData(1)[i] = -static_cast<float>(firstFrame + i);
    }
    buffer->setFrameLength(frames);
    return std::move(*buffer);
}

struct Input {
    std::uint32_t frames;
    std::uint64_t time;
};

// `blockTimes` gives both the expected times and, by its length, the number of blocks; frames left
// over at the end must not appear in the log.
struct PacketisingCase {
    std::string name;
    std::vector<Input> inputs;
    std::vector<std::uint64_t> blockTimes;

    // GoogleTest finds this by its name and prints the case's name in place of its raw bytes.
    friend void PrintTo(const PacketisingCase& packetisingCase, std::ostream* out) { *out << packetisingCase.name; }
};

class Packetising : public ::testing::TestWithParam<PacketisingCase> {};

TEST_P(Packetising, CutsContiguousBlocksStampedWithTheirFirstFrame) {
    auto log = std::make_shared<PacketEncoderLog>();
    AudioEncoder encoder(std::make_unique<FakePacketEncoder>(log, 1));

    std::vector<std::uint64_t> times;
    // Numbering runs on from one input to the next, so blocks that span two inputs must still
    // count without a gap.
    std::uint32_t nextFrame = 0;
    for (const Input& input : GetParam().inputs) {
        for (const auto& packet : encoder.encode(numberedFrames(input.frames, nextFrame), input.time)) {
            times.push_back(packet.time);
        }
        nextFrame += input.frames;
    }

    EXPECT_EQ(times, GetParam().blockTimes);
    ASSERT_EQ(log->leftBlocks.size(), GetParam().blockTimes.size());
    for (std::size_t block = 0; block < log->leftBlocks.size(); ++block) {
        const auto& left = log->leftBlocks[block];
        const auto& right = log->rightBlocks[block];
        ASSERT_EQ(left.size(), AudioWire::framesPerPacket);
        // Block 2, for example, must run from 1,920 to 2,879.
        EXPECT_EQ(left.front(), static_cast<float>(block * 960)) << "block " << block;
        EXPECT_EQ(left.back(), static_cast<float>(block * 960 + 959)) << "block " << block;
        EXPECT_EQ(right.back(), -left.back()) << "block " << block;
    }
}

// A block's time is that of its first frame, counted from the input that began the pending run. In
// LeftoverKeepsItsOwnTime, 2,000 frames fill two blocks and leave 80 that start at T + 40 ms; the
// 880 frames stamped U complete that block without changing its time. In
// MidInputAnchorUsesWholeNanoseconds, 100 + 7,580 frames make eight blocks timed from T. The rest
// is timed from U: 7,580 / 48,000 s is 157,916,666.67 ns, cut to whole nanoseconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, Packetising,
    ::testing::Values(PacketisingCase{"WholePackets", {{960, T}, {960, T + 20 * ms}}, {T, T + 20 * ms}},
                      PacketisingCase{"HalvesJoinUnderTheFirstTime", {{480, T}, {480, U}}, {T}},
                      PacketisingCase{"LeftoverKeepsItsOwnTime", {{2'000, T}, {880, U}}, {T, T + 20 * ms, T + 40 * ms}},
                      PacketisingCase{"InputLargerThanPendingIsTakenInSlices",
                                      {{10'000, T}, {560, U}},
                                      {T, T + 20 * ms, T + 40 * ms, T + 60 * ms, T + 80 * ms, T + 100 * ms,
                                       T + 120 * ms, T + 140 * ms, T + 160 * ms, T + 180 * ms, T + 200 * ms}},
                      // The second slice starts into an empty pending buffer 7,580 frames into the input.
                      PacketisingCase{"MidInputAnchorUsesWholeNanoseconds",
                                      {{100, T}, {10'000, U}},
                                      {T, T + 20 * ms, T + 40 * ms, T + 60 * ms, T + 80 * ms, T + 100 * ms,
                                       T + 120 * ms, T + 140 * ms, U + 157'916'666, U + 177'916'666}},
                      PacketisingCase{"EmptyInputChangesNothing", {{480, T}, {0, U}, {480, U + 5 * ms}}, {T}}),
    [](const auto& test) { return test.param.name; });

TEST(AudioEncoderPackets, EveryPacketOfABlockCarriesTheBlockTime) {
    auto log = std::make_shared<PacketEncoderLog>();
    AudioEncoder encoder(std::make_unique<FakePacketEncoder>(log, 3));

    const auto packets = encoder.encode(numberedFrames(1'920, 0), T);

    // The fake writes {block, packet} into each packet, so this list checks order and pairing as
    // well as times.
    const std::vector<AudioEncoder::Packet> expected{
        {{0, 1}, T}, {{0, 2}, T}, {{0, 3}, T}, {{1, 1}, T + 20 * ms}, {{1, 2}, T + 20 * ms}, {{1, 3}, T + 20 * ms}};
    EXPECT_EQ(packets, expected);
    // Each block: the call that takes it, two more that drain the converter, one that finds nothing.
    const std::vector<bool> perBlock{true, false, false, false};
    std::vector<bool> calls = perBlock;
    calls.insert(calls.end(), perBlock.begin(), perBlock.end());
    EXPECT_EQ(log->inputOnCall, calls);
}

TEST(AudioEncoderPackets, FailedBlockIsLostButTimeMovesOn) {
    auto log = std::make_shared<PacketEncoderLog>();
    // The last argument makes block 0 fail.
    AudioEncoder encoder(std::make_unique<FakePacketEncoder>(log, 1, Bytes{}, std::set<std::size_t>{0}));

    const auto packets = encoder.encode(numberedFrames(1'920, 0), T);

    // The lost frames still count as elapsed time: block 1 keeps T + 20 ms and does not slide back
    // to T.
    const std::vector<AudioEncoder::Packet> expected{{{1, 1}, T + 20 * ms}};
    EXPECT_EQ(packets, expected);
    // An error ends the block after a single call. The next call already brings block 1, and the
    // third finds nothing more.
    EXPECT_EQ(log->inputOnCall, (std::vector<bool>{true, true, false}));
}

TEST(AudioEncoderPackets, UnconvertibleInputIsDroppedWithoutTouchingPending) {
    auto log = std::make_shared<PacketEncoderLog>();
    AudioEncoder encoder(std::make_unique<FakePacketEncoder>(log, 1));
    // No resampler takes a rate this high.
    AudioFormat unconvertible{AudioFormat::SampleType::float32, 1e12, 2, false};
    // The buffer itself can be made, so the refusal has to come from the conversion inside
    // `encode`.
    auto strange = PcmBuffer::make(unconvertible, 480);
    ASSERT_TRUE(strange);
    strange->setFrameLength(480);

    // Half a block stays pending under time T. The dropped input must neither add frames to it nor
    // change that time.
    EXPECT_TRUE(encoder.encode(numberedFrames(480, 0), T).empty());
    EXPECT_TRUE(encoder.encode(*strange, U).empty());
    const auto packets = encoder.encode(numberedFrames(480, 480), U + 10 * ms);

    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].time, T);
    // Frame 480 sits right behind frame 479, so nothing of the dropped input got in between.
    EXPECT_EQ(log->leftBlocks[0][480], 480.0f);
}

TEST(AudioEncoderConfiguration, DescribesTheWireFormatWithTheEncodersCookie) {
    // The packet encoder's cookie appears in the configuration before anything has been encoded.
    AudioEncoder withCookie(
        std::make_unique<FakePacketEncoder>(std::make_shared<PacketEncoderLog>(), 1, Bytes{0xCA, 0xFE}));
    EXPECT_EQ(withCookie.configuration(),
              (AudioConfiguration{AudioConfiguration::Codec::opus, 48'000, 2, 960, Bytes{0xCA, 0xFE}}));

    AudioEncoder opus(128'000);
    EXPECT_EQ(opus.configuration(), (AudioConfiguration{AudioConfiguration::Codec::opus, 48'000, 2, 960, Bytes{}}));
    EXPECT_EQ(opus.configuration().codec.rawValue, 1);
}

TEST(AudioEncoderConfiguration, MissingPacketEncoderIsUnsupported) {
    // An encoder without a packet encoder is refused in the constructor, so no half-usable object
    // comes into being.
    EXPECT_THROW(AudioEncoder(std::unique_ptr<AudioPacketEncoder>{}), AudioCodecError);
}

}  // namespace
}  // namespace amberglade

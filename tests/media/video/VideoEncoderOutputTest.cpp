/*
 * Checks how the encoder turns each codec output into one completion. A scripted codec stands
 * behind makeVideoEncoder through the opener; outputs() submits one frame for each scripted
 * output, waits for its completion before submitting the next, and returns what was recorded. The
 * tests then check whether an entry has a frame and compare that frame whole.
 */
#include "CodecVideoEncoder.h"
#include "EncoderHarness.h"
#include "TestPattern.h"

#include <gtest/gtest.h>

namespace amberglade {
namespace {

using testing::Completions;

// A complete NAL unit with its prefix: 0, 0, 0, 2 counts the two bytes that follow. 0x65 & 0x1f is
// 5, an H.264 IDR slice.
const Bytes unit = {0, 0, 0, 2, 0x65, 0x88};
// Bare SPS (0x67) and PPS (0x68) bodies. The codec gives them with a length prefix, but the
// finished frame is expected to hold them without one.
const std::vector<Bytes> sets = {{0x67, 0x42, 0x00, 0x1e}, {0x68, 0xce, 0x38, 0x80}};
constexpr int side = 64;

// What the codec gives for one picture: its NAL units (length-prefixed), or a failure.
struct Output {
    bool fails = false;
    std::vector<std::pair<NalRole, Bytes>> nals;
};

Bytes lengthPrefixed(const Bytes& body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    // Big-endian length, so a four-byte set starts with 0, 0, 0, 4.
    Bytes nal = {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                 std::uint8_t(length)};
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

Output keyframe(bool withSets) {
    Output output;
    if (withSets) {
        for (const Bytes& set : sets) output.nals.push_back({NalRole::parameterSet, lengthPrefixed(set)});
    }
    output.nals.push_back({NalRole::keyframeSlice, unit});
    return output;
}

// A codec that gives what the test scripted, one output per picture.
class ScriptedCodec final : public FrameEncoder {
public:
    explicit ScriptedCodec(std::vector<Output> script) : script_(std::move(script)) {}

    PlanarImage& input() override { return picture_; }
    void encode(bool, std::vector<NalUnit>& nals) override {
        // Kept in a member so the bytes handed out below outlive this call; the next call replaces
        // them. A failing output uses up its place in the script too.
        current_ = script_.at(next_++);
        if (current_.fails) throw VideoEncoderError(VideoEncoderError::Code::codecFailed);
        nals.clear();
        // The H.264 type is the low five bits of the first byte after the four-byte prefix. A unit
        // with nothing after the prefix gets type 0.
        for (const auto& [role, bytes] : current_.nals)
            nals.push_back({role, bytes.size() > 4 ? bytes[4] & 0x1f : 0, bytes});
    }
    void setAverageBitRate(std::int64_t) override {}

private:
    std::vector<Output> script_;
    std::size_t next_ = 0;
    Output current_;
    PlanarImage picture_{side, side, ChromaFormat::yuv420};
};

// The completions of an encoder whose codec gives `script`, one frame submitted for each output.
std::vector<Completions::Entry> outputs(std::vector<Output> script) {
    const std::size_t count = script.size();
    // The opener copies the script, so a codec opened again would start from the first output.
    auto encoder = makeVideoEncoder({{side, side}, 30, 500'000, 0, false},
                                    [&](const CodecSettings&) { return std::make_unique<ScriptedCodec>(script); });
    Completions completions;
    for (std::size_t i = 0; i < count; ++i) {
        encoder->encode(testing::movingPattern(side, side, int(i)), 77, false, completions.completion());
        // Waiting here keeps one frame in flight, so entry i belongs to output i.
        EXPECT_TRUE(completions.waitFor(i + 1));
    }
    return completions.entries();
}

TEST(VideoEncoderOutput, UnusableOutputsCompleteWithNone) {
    struct Case {
        const char* name;
        Output output;
    };
    Bytes wrongLength = unit;
    wrongLength[3] = 9;  // announces more bytes than follow
    // The codec throws, gives no units, gives a prefix that disagrees with its bytes, or gives
    // parameter sets without a slice.
    for (const Case& c : {Case{"failed", Output{true, {}}}, Case{"dropped", Output{}},
                          Case{"wrong length", Output{false, {{NalRole::other, wrongLength}}}},
                          Case{"no picture", Output{false,
                                                    {{NalRole::parameterSet, lengthPrefixed(sets[0])},
                                                     {NalRole::parameterSet, lengthPrefixed(sets[1])}}}}}) {
        const auto calls = outputs({c.output});
        // The completion must still be called once, or a caller waiting for the frame would wait
        // forever.
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_FALSE(calls[0].frame.has_value()) << c.name;
    }
}

TEST(VideoEncoderOutput, ParameterSetsGoOnlyWithKeyframes) {
    struct Case {
        const char* name;
        std::vector<Output> script;
        bool keyframe;
        std::vector<Bytes> parameterSets;
    };
    // Same bytes as the keyframe's slice, only the role differs, so the expected keyframe flag of
    // false must come from the role and not from NAL type 5.
    const Output later{false, {{NalRole::other, unit}}};
    for (const Case& c :
         {Case{"keyframe", {keyframe(true)}, true, sets}, Case{"later frame", {keyframe(true), later}, false, {}},
          Case{"keyframe without format", {keyframe(false)}, true, {}}}) {
        const auto calls = outputs(c.script);
        ASSERT_EQ(calls.size(), c.script.size()) << c.name;
        ASSERT_TRUE(calls.back().frame.has_value()) << c.name;
        // Only the last frame is compared. Its access unit keeps the length prefix, and 77 is the
        // capture time outputs() passed in.
        EXPECT_EQ(*calls.back().frame, (EncodedFrame{unit, c.keyframe, c.parameterSets, 77, VideoCodec::h264}))
            << c.name;
    }
}

}  // namespace
}  // namespace amberglade

/*
 * Checks which codec and profile makeVideoEncoder settles on when codecs refuse. The fixture's
 * opener records each request, then throws or hands out an idle codec according to the refusals a
 * test has set, which must happen before make() is called. The tests compare the requests, the
 * number of codecs opened and the recorded log lines. Full colour asks for HEVC first and falls
 * back to H.264, where Constrained High is followed by Constrained Baseline and then the library's
 * default.
 */
#include "CodecVideoEncoder.h"

#include "amberglade/core/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace amberglade {
namespace {

using Code = VideoEncoderError::Code;

// A codec that takes any picture and gives nothing back; the setup tests never encode.
class IdleCodec final : public FrameEncoder {
public:
    PlanarImage& input() override { return picture_; }
    void encode(bool, std::vector<NalUnit>& nals) override { nals.clear(); }
    void setAverageBitRate(std::int64_t) override {}

private:
    PlanarImage picture_{1728, 1080, ChromaFormat::yuv420};
};

// Size, bit rate and frame rate repeat those in make(), because the tests compare whole settings
// with the ones the opener received. Change them in both places.
CodecSettings settingsOf(VideoCodec codec, CodecProfile profile) { return {codec, profile, 1728, 1080, 5'000'000, 30}; }

const CodecSettings hevcProfile = settingsOf(VideoCodec::hevc, CodecProfile::hevcMain444);
const CodecSettings highProfile = settingsOf(VideoCodec::h264, CodecProfile::h264ConstrainedHigh);
const CodecSettings baselineProfile = settingsOf(VideoCodec::h264, CodecProfile::h264ConstrainedBaseline);
const CodecSettings defaultProfile = settingsOf(VideoCodec::h264, CodecProfile::libraryDefault);

class VideoEncoderSetup : public ::testing::Test {
protected:
    // What one codec library was asked and what it refuses.
    struct Codec {
        // Keyed by profile, so a codec can refuse one profile and still open with the next.
        std::map<CodecProfile, Code> refused;  // every profile, when the library itself fails
        // When set, every request to this codec throws this code, whatever refused says.
        std::optional<Code> fails;
        // In the order asked, refused requests included.
        std::vector<CodecSettings> calls;
        // Counts only the requests that got a codec.
        int opened = 0;
    };

    // Recording has to be on before make() runs, since encodingLines() reads the messages back.
    void SetUp() override { Log::startRecording(); }
    void TearDown() override { Log::stopRecording(); }

    CodecOpener opener() {
        // Reads the fixture's members when called, not when created, and so must not outlive the
        // fixture.
        return [this](const CodecSettings& settings) -> std::unique_ptr<FrameEncoder> {
            EXPECT_EQ(settings.width, 1728);
            EXPECT_EQ(settings.height, 1080);
            Codec& codec = settings.codec == VideoCodec::hevc ? hevc : h264;
            // Recorded before either throw, so that a refused attempt shows up in calls.
            codec.calls.push_back(settings);
            if (codec.fails) throw VideoEncoderError(*codec.fails);
            if (const auto refusal = codec.refused.find(settings.profile); refusal != codec.refused.end()) {
                throw VideoEncoderError(refusal->second);
            }
            ++codec.opened;
            return std::make_unique<IdleCodec>();
        };
    }

    std::shared_ptr<VideoEncoder> make(bool fullColor) {
        return makeVideoEncoder(VideoEncoder::Settings{{1728, 1080}, 30, 5'000'000, 30.0, fullColor}, opener());
    }

    static std::vector<std::string> encodingLines() {
        std::vector<std::string> lines;
        for (const LogRecord& record : Log::recorded()) {
            // Other categories are skipped. Any line in this one must be an error, so a line at
            // another level fails the test even if its text is as expected.
            if (record.category == "Encoding") {
                EXPECT_EQ(record.level, LogLevel::error);
                lines.push_back(record.message);
            }
        }
        return lines;
    }

    Codec hevc;
    Codec h264;
};

TEST_F(VideoEncoderSetup, FullColourUsesTheHevc444Session) {
    const auto encoder = make(true);
    EXPECT_TRUE(encoder->isFullColor());
    // Comparing the whole list also proves that HEVC was asked just once.
    EXPECT_EQ(hevc.calls, std::vector<CodecSettings>{hevcProfile});
    EXPECT_EQ(hevc.opened, 1);
    EXPECT_TRUE(h264.calls.empty());
    EXPECT_TRUE(encodingLines().empty());
}

TEST_F(VideoEncoderSetup, WithoutFullColourTheSessionIsConstrainedHighH264) {
    const auto encoder = make(false);
    EXPECT_FALSE(encoder->isFullColor());
    EXPECT_EQ(h264.calls, std::vector<CodecSettings>{highProfile});
    EXPECT_EQ(h264.opened, 1);
    // Without full colour, HEVC is not even tried.
    EXPECT_TRUE(hevc.calls.empty());
}

// A refused HEVC profile gives only the fallback line; the refusal itself is not logged, unlike
// the missing codec in the next test.
TEST_F(VideoEncoderSetup, RefusedHevcProfileFallsBackWithOneLine) {
    hevc.refused = {{CodecProfile::hevcMain444, Code::profileNotSupported}};
    const auto encoder = make(true);
    EXPECT_FALSE(encoder->isFullColor());
    EXPECT_EQ(hevc.calls, std::vector<CodecSettings>{hevcProfile});
    EXPECT_EQ(hevc.opened, 0);
    EXPECT_EQ(h264.opened, 1);
    EXPECT_EQ(encodingLines(), std::vector<std::string>{"No HEVC 4:4:4 encoder; streaming H.264"});
}

TEST_F(VideoEncoderSetup, MissingHevcSessionFallsBackAfterSayingWhy) {
    hevc.fails = Code::codecNotFound;
    const auto encoder = make(true);
    EXPECT_FALSE(encoder->isFullColor());
    // Order matters here: the reason comes first, then the fallback.
    EXPECT_EQ(encodingLines(), (std::vector<std::string>{"Couldn't create an encoder: No encoder for this codec",
                                                         "No HEVC 4:4:4 encoder; streaming H.264"}));
}

TEST_F(VideoEncoderSetup, RefusedHighProfileTriesBaseline) {
    h264.refused = {{CodecProfile::h264ConstrainedHigh, Code::profileNotSupported}};
    make(false);
    // Stops the test before the indexing below if fewer than two requests were made.
    ASSERT_GE(h264.calls.size(), 2u);
    EXPECT_EQ(h264.calls[0], highProfile);
    EXPECT_EQ(h264.calls[1], baselineProfile);
    EXPECT_EQ(encodingLines(),
              std::vector<std::string>{
                  "Encoder profile H.264 Constrained High refused: The codec does not offer this profile"});
}

// The third request, for the library's default profile, is the one that opens. Each named profile
// leaves one line, in the order tried.
TEST_F(VideoEncoderSetup, BothProfilesRefusedStillMakesAnEncoder) {
    h264.refused = {{CodecProfile::h264ConstrainedHigh, Code::profileNotSupported},
                    {CodecProfile::h264ConstrainedBaseline, Code::profileNotSupported}};
    const auto encoder = make(false);
    EXPECT_EQ(h264.opened, 1);
    EXPECT_EQ(h264.calls.back(), defaultProfile);
    EXPECT_EQ(encodingLines(),
              (std::vector<std::string>{
                  "Encoder profile H.264 Constrained High refused: The codec does not offer this profile",
                  "Encoder profile H.264 Constrained Baseline refused: The codec does not offer this profile"}));
}

// A refused setting moves on to the next profile just as a refused profile does; only the reason
// in the line differs. Two calls are High, refused, and Baseline, opened.
TEST_F(VideoEncoderSetup, ARefusedSettingIsLoggedAndCreationGoesOn) {
    h264.refused = {{CodecProfile::h264ConstrainedHigh, Code::settingNotSupported}};
    make(false);
    EXPECT_EQ(h264.calls.size(), 2u);
    EXPECT_EQ(h264.opened, 1);
    EXPECT_EQ(encodingLines(),
              std::vector<std::string>{"Encoder profile H.264 Constrained High refused: The codec refused a setting"});
}

TEST_F(VideoEncoderSetup, NoH264SessionMeansNoEncoder) {
    hevc.fails = Code::codecNotFound;
    h264.fails = Code::sizeNotSupported;
    try {
        make(true);
        FAIL() << "an encoder without a codec";
    } catch (const VideoEncoderError& error) {
        EXPECT_EQ(error, VideoEncoderError(Code::sizeNotSupported));
    }
    EXPECT_EQ(encodingLines(),
              (std::vector<std::string>{"Couldn't create an encoder: No encoder for this codec",
                                        "No HEVC 4:4:4 encoder; streaming H.264",
                                        "Couldn't create an encoder: The codec cannot encode pictures of this size"}));
}

TEST(VideoEncoderProfileLevel, IsTheHevcMain444Name) {
    EXPECT_EQ(nameOf(CodecProfile::hevcMain444), "HEVC Main 4:4:4");
    // Compares addresses, not text: both calls must return the same stored characters rather than
    // a string built anew.
    EXPECT_EQ(nameOf(CodecProfile::hevcMain444).data(), nameOf(CodecProfile::hevcMain444).data());
}

}  // namespace
}  // namespace amberglade

#include "amberglade/core/Log.h"
#include "amberglade/session/VideoEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace amberglade {
namespace {

struct PropertyCall {
    CompressionProperty key;
    PropertyValue value;
    bool operator==(const PropertyCall&) const = default;
};

// A session that records what the encoder asks of it and refuses what the test says.
class FakeSession final : public CompressionSession {
public:
    struct Script {
        std::vector<PropertyCall> refused;
        std::vector<PropertyCall>* calls = nullptr;
        int* prepared = nullptr;
    };
    explicit FakeSession(Script script) : script_(std::move(script)) {}

    std::int32_t setProperty(CompressionProperty key, const PropertyValue& value) override {
        script_.calls->push_back({key, value});
        const bool refused = std::find(script_.refused.begin(), script_.refused.end(), PropertyCall{key, value}) !=
                             script_.refused.end();
        return refused ? CompressionStatus::propertyNotSupported : CompressionStatus::ok;
    }
    std::int32_t prepareToEncodeFrames() override {
        ++*script_.prepared;
        return CompressionStatus::ok;
    }
    std::int32_t encodeFrame(PixelBuffer, MediaTime, bool, OutputHandler) override {
        return CompressionStatus::invalidSession;
    }
    void invalidate() override {}

private:
    Script script_;
};

const PropertyCall hevcProfile{CompressionProperty::profileLevel, std::string("HEVC_Main444_AutoLevel")};
const PropertyCall highProfile{CompressionProperty::profileLevel, std::string("H264_ConstrainedHigh_AutoLevel")};
const PropertyCall baselineProfile{CompressionProperty::profileLevel,
                                   std::string("H264_ConstrainedBaseline_AutoLevel")};

class VideoEncoderSetup : public ::testing::Test {
protected:
    struct Codec {
        std::int32_t createStatus = CompressionStatus::ok;
        std::vector<PropertyCall> refused;
        std::vector<PropertyCall> calls;
        int prepared = 0;
        int made = 0;
    };

    void SetUp() override { Log::startRecording(); }
    void TearDown() override { Log::stopRecording(); }

    VideoEncoder::SessionMaker maker() {
        return [this](int width, int height, FourCharCode codecType, std::int32_t& status)
                   -> std::unique_ptr<CompressionSession> {
            EXPECT_EQ(width, 1728);
            EXPECT_EQ(height, 1080);
            Codec& codec = codecType == VideoCodecType::hevc ? hevc : h264;
            ++codec.made;
            status = codec.createStatus;
            if (status != 0) {
                return nullptr;
            }
            return std::make_unique<FakeSession>(FakeSession::Script{codec.refused, &codec.calls, &codec.prepared});
        };
    }

    std::unique_ptr<VideoEncoder> make(bool fullColor) {
        return std::make_unique<VideoEncoder>(VideoEncoder::Settings{{1728, 1080}, 30, 5'000'000, 30.0, fullColor},
                                              maker());
    }

    static std::vector<std::string> encodingLines() {
        std::vector<std::string> lines;
        for (const LogRecord& record : Log::recorded()) {
            if (record.category == "Encoding") {
                EXPECT_EQ(record.level, LogLevel::error);
                lines.push_back(record.message);
            }
        }
        return lines;
    }

    static std::vector<PropertyCall> commonProperties() {
        return {
            {CompressionProperty::realTime, true},
            {CompressionProperty::allowFrameReordering, false},
            {CompressionProperty::averageBitRate, std::int64_t{5'000'000}},
            {CompressionProperty::expectedFrameRate, std::int64_t{30}},
            {CompressionProperty::maxKeyFrameIntervalDuration, 30.0},
        };
    }

    Codec hevc;
    Codec h264;
};

TEST_F(VideoEncoderSetup, FullColourUsesTheHevc444Session) {
    const auto encoder = make(true);
    EXPECT_TRUE(encoder->isFullColor());
    std::vector<PropertyCall> expected = {hevcProfile};
    for (const PropertyCall& call : commonProperties()) {
        expected.push_back(call);
    }
    EXPECT_EQ(hevc.calls, expected);
    EXPECT_EQ(hevc.prepared, 1);
    EXPECT_EQ(h264.made, 0);
    EXPECT_TRUE(encodingLines().empty());
}

TEST_F(VideoEncoderSetup, WithoutFullColourTheSessionIsConstrainedHighH264) {
    const auto encoder = make(false);
    EXPECT_FALSE(encoder->isFullColor());
    std::vector<PropertyCall> expected = {highProfile};
    for (const PropertyCall& call : commonProperties()) {
        expected.push_back(call);
    }
    EXPECT_EQ(h264.calls, expected);
    EXPECT_EQ(h264.prepared, 1);
    EXPECT_EQ(hevc.made, 0);
}

TEST_F(VideoEncoderSetup, RefusedHevcProfileFallsBackWithOneLine) {
    hevc.refused = {hevcProfile};
    const auto encoder = make(true);
    EXPECT_FALSE(encoder->isFullColor());
    EXPECT_EQ(hevc.calls, std::vector<PropertyCall>{hevcProfile});
    EXPECT_EQ(hevc.prepared, 0);
    EXPECT_EQ(h264.prepared, 1);
    EXPECT_EQ(encodingLines(), std::vector<std::string>{"No HEVC 4:4:4 encoder; streaming H.264"});
}

TEST_F(VideoEncoderSetup, MissingHevcSessionFallsBackAfterSayingWhy) {
    hevc.createStatus = -12908;
    const auto encoder = make(true);
    EXPECT_FALSE(encoder->isFullColor());
    EXPECT_EQ(encodingLines(),
              (std::vector<std::string>{"Couldn't create an encoder: -12908",
                                        "No HEVC 4:4:4 encoder; streaming H.264"}));
}

TEST_F(VideoEncoderSetup, RefusedHighProfileTriesBaseline) {
    h264.refused = {highProfile};
    make(false);
    ASSERT_GE(h264.calls.size(), 2u);
    EXPECT_EQ(h264.calls[0], highProfile);
    EXPECT_EQ(h264.calls[1], baselineProfile);
    EXPECT_EQ(encodingLines(), std::vector<std::string>{"Encoder property ProfileLevel failed: -12900"});
}

TEST_F(VideoEncoderSetup, BothProfilesRefusedStillMakesAnEncoder) {
    h264.refused = {highProfile, baselineProfile};
    const auto encoder = make(false);
    EXPECT_EQ(h264.prepared, 1);
    EXPECT_EQ(encodingLines(), (std::vector<std::string>{"Encoder property ProfileLevel failed: -12900",
                                                         "Encoder property ProfileLevel failed: -12900"}));
}

TEST_F(VideoEncoderSetup, ARefusedPropertyIsLoggedAndCreationGoesOn) {
    h264.refused = {{CompressionProperty::averageBitRate, std::int64_t{5'000'000}}};
    make(false);
    EXPECT_EQ(h264.calls.size(), 6u);
    EXPECT_EQ(h264.prepared, 1);
    EXPECT_EQ(encodingLines(), std::vector<std::string>{"Encoder property AverageBitRate failed: -12900"});
}

TEST_F(VideoEncoderSetup, NoH264SessionMeansNoEncoder) {
    hevc.createStatus = -12908;
    h264.createStatus = -12902;
    try {
        make(true);
        FAIL() << "an encoder without a session";
    } catch (const VideoEncoderError& error) {
        EXPECT_EQ(error, VideoEncoderError::session(-1));
    }
    EXPECT_EQ(encodingLines(), (std::vector<std::string>{"Couldn't create an encoder: -12908",
                                                         "No HEVC 4:4:4 encoder; streaming H.264",
                                                         "Couldn't create an encoder: -12902"}));
}

TEST(VideoEncoderProfileLevel, IsTheHevcMain444Name) {
    EXPECT_EQ(VideoEncoder::hevcMain444ProfileLevel(), "HEVC_Main444_AutoLevel");
    EXPECT_EQ(&VideoEncoder::hevcMain444ProfileLevel(), &VideoEncoder::hevcMain444ProfileLevel());
}

}  // namespace
}  // namespace amberglade

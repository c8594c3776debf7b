/*
 * Exercises what a caller may do to a VideoEncoder around its encoding: change the bit rate,
 * release it, hand it a wrong size or have it made on another thread. Most tests pass generated
 * pictures to encode, whose completions collect in a Completions object. They wait for the
 * expected number of completions before reading the entries, because results may arrive after
 * encode has returned. Refusals come back as VideoEncoderError from the call itself, or as an
 * argument of the callback when the encoder is made in the background.
 */
#include "EncoderHarness.h"
#include "TestPattern.h"

#include <gtest/gtest.h>

#include "amberglade/core/Log.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <numeric>

namespace amberglade {
namespace {

using testing::Completions;

// Positions count every completion, so an entry without a frame is never listed but still shifts
// the ones after it.
std::vector<int> keyframeIndices(const std::vector<Completions::Entry>& entries) {
    std::vector<int> indices;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].frame && entries[i].frame->isKeyframe) {
            indices.push_back(int(i));
        }
    }
    return indices;
}

TEST(VideoEncoderControl, KeyframeIntervalCountsTimeNotFrames) {
    struct Case {
        double interval;
        std::uint64_t spacing;  // ns between capture times
        int frames;
        std::vector<int> keyframes;
    };
    // The interval restarts at the keyframe actually made, not at multiples of itself. In the
    // first case frame 3, at 1.2 s, is the first past 1.0 s; the next is then due at 2.2 s, which
    // gives frame 6 at 2.4 s. Fixed multiples would have chosen frame 5 at 2.0 s.
    const Case cases[] = {
        {1.0, 400'000'000, 8, {0, 3, 6}},  // at 1.2 s and 2.4 s
        {1.0, 10'000'000, 60, {0}},        // 60 frames within 0.6 s
        {0.5, 250'000'000, 5, {0, 2, 4}},  // exactly the interval counts as due
        {30.0, 1'000'000'000, 5, {0}},
    };
    const PixelBuffer frame = testing::movingPattern(64, 64, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "interval " << c.interval << " s, spacing " << c.spacing << " ns");
        const auto encoder = VideoEncoder::make({{64, 64}, 30, 500'000, c.interval, false});
        Completions completions;
        for (int i = 0; i < c.frames; ++i) {
            // Starting at 5 s rather than zero shows that only the distance between capture times
            // matters.
            const std::uint64_t captureTime = 5'000'000'000 + std::uint64_t(i) * c.spacing;
            ASSERT_NO_THROW(encoder->encode(frame, captureTime, false, completions.completion()));
        }
        ASSERT_TRUE(completions.waitFor(std::size_t(c.frames)));
        EXPECT_EQ(keyframeIndices(completions.entries()), c.keyframes);
    }
}

// The parameter is the full-colour setting: true runs the HEVC encoder, false the H.264 one.
class VideoEncoderBitRate : public ::testing::TestWithParam<bool> {};

TEST_P(VideoEncoderBitRate, ChangesWhileRunning) {
    constexpr int frames = 50;
    constexpr int changeAt = 30;
    // A 30 s keyframe interval is far longer than the 50 frames, about 1.7 s, so no periodic
    // keyframe disturbs the measured sizes.
    const auto encoder = VideoEncoder::make({{320, 192}, 30, 4'000'000, 30.0, GetParam()});
    Completions completions;
    for (int i = 0; i < frames; ++i) {
        if (i == changeAt) {
            EXPECT_NO_THROW(encoder->setBitRate(200'000));
        }
        // A new seed for each frame gives noise that cannot be predicted from the frame before, so
        // the sizes follow the rate control rather than the content.
        ASSERT_NO_THROW(encoder->encode(testing::noise(320, 192, std::uint32_t(i)), std::uint64_t(i + 1) * 33'333'333,
                                        false, completions.completion()));
        // Waiting after each frame keeps the queue empty, so the new rate takes effect between
        // frames 29 and 30 and not behind frames still waiting.
        ASSERT_TRUE(completions.waitFor(std::size_t(i) + 1));
    }
    const auto entries = completions.entries();
    // Averages the half-open range [from, to). It dereferences the frame of each entry, so none of
    // these may have failed.
    auto meanSize = [&](int from, int to) {
        double total = 0;
        for (int i = from; i < to; ++i) {
            total += double(entries[i].frame->accessUnit.size());
        }
        return total / (to - from);
    };
    // 4 Mbit/s at 30 fps is about 16,700 bytes a frame, 200 kbit/s about 830. The first frames
    // overshoot (nothing is known of the picture yet) and the next ones pay the excess back.
    const double before = meanSize(changeAt - 10, changeAt);
    // Skips the five frames after the change while the control adapts, then averages frames 35 to
    // 49. The limits below are loose: about half to twice 16,700 bytes before, and about twice 830
    // after.
    const double after = meanSize(changeAt + 5, frames);
    EXPECT_GT(before, 8'000);
    EXPECT_LT(before, 33'000);
    EXPECT_LT(after, 1'700);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncoderBitRate, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "HEVC" : "H264"; });

TEST(VideoEncoderControl, OnlyTheBitRateChangesOnALivingEncoder) {
    // The frame rate and every other setting are the encoder's for good: only `setBitRate` exists.
    const auto encoder = VideoEncoder::make({{64, 64}, 30, 500'000, 30.0, false});
    EXPECT_NO_THROW(encoder->setBitRate(300'000));
    try {
        // Zero is refused here although make accepts it, as just below, where it selects constant
        // quality; a running encoder cannot be switched over to that mode.
        encoder->setBitRate(0);
        FAIL() << "a bit rate of 0 taken";
    } catch (const VideoEncoderError& error) {
        EXPECT_EQ(error, VideoEncoderError(VideoEncoderError::Code::settingNotSupported));
    }
    // An encoder made without a bit rate has none to change, so even the value accepted above is
    // refused.
    const auto constantQuality = VideoEncoder::make({{64, 64}, 30, 0, 30.0, false});
    EXPECT_THROW(constantQuality->setBitRate(300'000), VideoEncoderError);
}

TEST(VideoEncoderControl, ReleasingTheEncoderCompletesEveryQueuedFrame) {
    constexpr int frames = 30;
    // Lives outside the inner scope because completions still write to it while the encoder is
    // being destroyed.
    std::vector<std::atomic<int>> calls(frames);
    {
        // The closing brace releases the encoder with frames probably still queued. The counts are
        // read straight afterwards without waiting, so destruction must not return before each
        // completion has run. A dropped frame would show as 0 and a repeated one as 2.
        const auto encoder = VideoEncoder::make({{320, 192}, 30, 1'000'000, 30.0, false});
        for (int i = 0; i < frames; ++i) {
            // The completion ignores its argument: a frame given up without a result counts as
            // completed too.
            ASSERT_NO_THROW(encoder->encode(testing::noise(320, 192, 7), std::uint64_t(i + 1), false,
                                            [&calls, i](std::optional<EncodedFrame>) { ++calls[i]; }));
        }
    }
    for (int i = 0; i < frames; ++i) {
        EXPECT_EQ(calls[i].load(), 1) << "frame " << i;
    }
}

TEST(VideoEncoderControl, ACompletionMayReleaseItsOwnEncoder) {
    // The extra level of sharing lets the completion reach the encoder's owner and empty it, which
    // a plain captured copy of the pointer could not do.
    auto holder = std::make_shared<std::shared_ptr<VideoEncoder>>(
        VideoEncoder::make(VideoEncoder::Settings{{64, 64}, 30, 500'000, 30.0, false}));
    auto released = std::make_shared<std::promise<bool>>();
    ASSERT_NO_THROW((*holder)->encode(testing::movingPattern(64, 64, 0), 1, false,
                                      [holder, released](std::optional<EncodedFrame> frame) {
                                          // Drops the test's reference from inside the encoder's
                                          // own callback. A destructor that waited for this very
                                          // callback to end would never finish.
                                          holder->reset();
                                          released->set_value(frame.has_value());
                                      }));
    auto done = released->get_future();
    // The time limit makes a deadlock show up as a failed test instead of an endless wait.
    ASSERT_EQ(done.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

TEST(VideoEncoderControl, AFrameOfAnotherSizeIsRefusedWithoutACompletion) {
    const auto encoder = VideoEncoder::make({{64, 64}, 30, 500'000, 30.0, false});
    Completions completions;
    // The size is checked before the frame is accepted, so the caller learns of it from the
    // exception and must not expect a completion as well.
    EXPECT_THROW(encoder->encode(testing::movingPattern(32, 32, 0), 1, false, completions.completion()),
                 VideoEncoderError);
    ASSERT_NO_THROW(encoder->encode(testing::movingPattern(64, 64, 0), 2, false, completions.completion()));
    ASSERT_TRUE(completions.waitFor(1));
    const auto entries = completions.entries();
    ASSERT_EQ(entries.size(), 1u);
    // Capture time 2 belongs to the second call, which shows that the single entry is not a late
    // result of the refused frame.
    EXPECT_EQ(entries[0].frame->captureTime, 2u);
}

TEST(VideoEncoderControl, MadeInTheBackgroundOffTheCallersThread) {
    Runtime runtime(Runtime::Options{2, nullptr});
    struct Result {
        std::shared_ptr<VideoEncoder> encoder;
        std::optional<VideoEncoderError> error;
        std::thread::id thread;
    };
    // Turns the callback into a blocking call. The promise is shared so that the callback keeps it
    // alive, and the wait uses EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    auto make = [&](VideoEncoder::Settings settings) {
        auto promise = std::make_shared<std::promise<Result>>();
        VideoEncoder::makeInBackground(settings, runtime, [promise](auto encoder, auto error) {
            // The thread is noted inside the callback, so the comparison below is about where the
            // result is delivered.
            promise->set_value({std::move(encoder), error, std::this_thread::get_id()});
        });
        auto future = promise->get_future();
        EXPECT_EQ(future.wait_for(std::chrono::minutes(1)), std::future_status::ready);
        return future.get();
    };

    const Result made = make({{320, 192}, 30, 20'000'000, 30.0, true});
    ASSERT_NE(made.encoder, nullptr);
    EXPECT_TRUE(made.encoder->isFullColor());
    EXPECT_NE(made.thread, std::this_thread::get_id());

    // An impossible size does not throw from makeInBackground; it arrives as an error beside a
    // null encoder.
    const Result failed = make({{0, 0}, 30, 1'000'000, 30.0, false});
    EXPECT_EQ(failed.encoder, nullptr);
    EXPECT_EQ(failed.error, VideoEncoderError(VideoEncoderError::Code::sizeNotSupported));
}

TEST(VideoEncoderControl, FullColorFallsBackToH264WhereHevcCannotEncode) {
    // Recording has to start before the encoder is made, since the fallback is logged during make.
    Log::startRecording();
    // One coding-tree unit is 64 pixels: a 32-pixel picture has no HEVC encoder here.
    const auto small = VideoEncoder::make({{32, 32}, 30, 500'000, 30.0, true});
    auto records = Log::recorded();
    Log::stopRecording();
    EXPECT_FALSE(small->isFullColor());
    // Matches the full text of the message, so rewording the log line breaks this count.
    const auto fallbacks = std::count_if(records.begin(), records.end(), [](const LogRecord& r) {
        return r.message == "No HEVC 4:4:4 encoder; streaming H.264";
    });
    EXPECT_EQ(fallbacks, 1);

    // The fallback must also work: a real frame goes through and names its codec as H.264.
    Completions completions;
    ASSERT_NO_THROW(small->encode(testing::movingPattern(32, 32, 0), 1, false, completions.completion()));
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.entries()[0].frame->codec, VideoCodec::h264);
}

}  // namespace
}  // namespace amberglade

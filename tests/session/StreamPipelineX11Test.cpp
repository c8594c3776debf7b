#include "ForwardingCapture.h"
#include "PictureChecks.h"
#include "PipelineTestSupport.h"
#include "ScreenPainter.h"
#include "ViewerModel.h"
#include "X11Fixture.h"

#include "amberglade/core/Clock.h"
#include "amberglade/desktop/DisplayInventory.h"
#include "amberglade/session/StreamPipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace amberglade::testing {

using namespace amberglade::desktop;
using namespace amberglade::session;

namespace {

using namespace std::chrono_literals;

// The real capture, counting the frames it hands over (each one a grab) and keeping the newest.
class CountingCapture final : public ForwardingCapture {
public:
    using ForwardingCapture::ForwardingCapture;

    bool waitForFrames(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return captureTimes_.size() >= count; });
    }
    std::vector<std::uint64_t> captureTimes() const {
        const std::lock_guard lock(mutex_);
        return captureTimes_;
    }
    std::optional<PixelBuffer> newest() const {
        const std::lock_guard lock(mutex_);
        return newest_;
    }

private:
    void saw(const PixelBuffer& frame, std::uint64_t captureTime) override {
        const std::lock_guard lock(mutex_);
        captureTimes_.push_back(captureTime);
        newest_ = frame;
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> captureTimes_;
    std::optional<PixelBuffer> newest_;
};

// LEFT is 1280 x 1024 at (0, 56) of the root window; RIGHT is 2560 x 1080 at (1280, 0).
class StreamPipelineX11Test : public X11Fixture {
protected:
    void SetUp() override {
        X11Fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        painter = std::make_unique<ScreenPainter>();
        ASSERT_TRUE(painter->connected());
        painter->paintBackdrop();
    }

    void TearDown() override {
        if (pipeline) pipeline->capture()->stop();
        pipeline.reset();
    }

    // `parts` may bring a capture (else the real one is made) and an encoder factory.
    void start(QualityMode mode, std::uint32_t displayID, bool decodesFullColor = false,
               StreamPipeline::Parts parts = {}) {
        StreamPipeline::Setup setup;
        setup.quality = mode;
        setup.display = displayWithID(displayID);
        setup.topFrameRate = frameRateLimit(setup.viewerFrameRate, displayID);
        setup.profile = StreamProfile::forQuality(mode, setup.topFrameRate, decodesFullColor);
        setup.decodesFullColor = decodesFullColor;
        parts.outlet = outlet.outlet();
        parts.queue = queue;
        if (!parts.capture) parts.capture = makeScreenCapturer(*queue, false);
        pipeline = StreamPipeline::make(setup, std::move(parts));

        // The Viewer acknowledges every frame as it arrives.
        outlet.onSend([weak = std::weak_ptr<StreamPipeline>(pipeline)](const Message& message) {
            const auto* frame = std::get_if<VideoFrame>(&message);
            if (const auto self = weak.lock(); frame && self) self->acknowledge(frame->sequence);
        });
        pipeline->start();
    }

    // Decodes what arrives until the newest picture satisfies `wanted`, changing a corner of each
    // monitor now and then so that a still screen still sends frames.
    std::optional<ViewerModel::Picture> waitForPicture(const std::function<bool(const ViewerModel::Picture&)>& wanted,
                                                       std::chrono::seconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::size_t known = outlet.messages().size();
            outlet.waitFor([&](const std::vector<Message>& messages) { return messages.size() > known; }, 300ms);
            viewer.take(outlet.messages());
            if (!viewer.pictures.empty() && wanted(viewer.pictures.back())) return viewer.pictures.back();
            painter->tick();
        }
        return std::nullopt;
    }

    Runtime runtime{Runtime::Options{2}};
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>(StreamPipeline::queueLabel, runtime);
    RecordingOutlet outlet;
    ViewerModel viewer;
    std::unique_ptr<ScreenPainter> painter;
    std::shared_ptr<StreamPipeline> pipeline;
};

TEST_F(StreamPipelineX11Test, TheViewerDecodesWhatIsDrawnOnTheStreamedDisplay) {
    // The balanced mode fits RIGHT into 1920 x 810: three quarters each way.
    const xcb_window_t topLeft = painter->fill(1280 + 200, 100, 400, 300, red);
    painter->fill(1280 + 1800, 600, 400, 300, blue);
    start(QualityMode::balanced, rightID());

    const auto first = waitForPicture([](const ViewerModel::Picture& picture) {
        return near(rgbAt(picture.decoded.bgra, 300, 187), red) && near(rgbAt(picture.decoded.bgra, 1500, 562), blue);
    });
    ASSERT_TRUE(first) << viewer.pictures.size() << " pictures decoded";
    EXPECT_EQ(first->displayID, rightID());
    EXPECT_EQ(first->codec, StreamConfiguration::Codec::h264);
    EXPECT_EQ(first->decoded.width, 1920);
    EXPECT_EQ(first->decoded.height, 810);
    EXPECT_EQ(first->decoded.pixelFormat, "yuv420p");
    EXPECT_TRUE(near(rgbAt(first->decoded.bgra, 960, 700), grey));

    const std::vector<Message> sent = outlet.messages();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(std::holds_alternative<StreamConfiguration>(sent.front()));

    // Later frames are not keyframes and decode on top of what came before.
    painter->repaint(topLeft, green);
    const auto changed = waitForPicture([](const ViewerModel::Picture& picture) {
        return near(rgbAt(picture.decoded.bgra, 300, 187), green) && near(rgbAt(picture.decoded.bgra, 1500, 562), blue);
    });
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->decoded.keyframe);
    EXPECT_EQ(viewer.configurations, 1);
    EXPECT_EQ(viewer.errors, 0);
    EXPECT_EQ(viewer.framesWithoutConfiguration, 0);
    EXPECT_EQ(viewer.picturesOfAnotherSize, 0);
}

TEST_F(StreamPipelineX11Test, SwitchingDisplayAndQualityMidStreamKeepsTheStreamDecodable) {
    painter->fill(1280 + 200, 100, 400, 300, red);
    painter->fill(200, 56 + 200, 300, 300, yellow);
    start(QualityMode::balanced, rightID());
    ASSERT_TRUE(waitForPicture(
        [](const ViewerModel::Picture& picture) { return near(rgbAt(picture.decoded.bgra, 300, 187), red); }));

    // LEFT fits the balanced box as it is: 1280 x 1024.
    pipeline->switchTo(displayWithID(leftID()));
    const auto moved = waitForPicture([&](const ViewerModel::Picture& picture) {
        return picture.displayID == leftID() && near(rgbAt(picture.decoded.bgra, 350, 350), yellow);
    });
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->decoded.width, 1280);
    EXPECT_EQ(moved->decoded.height, 1024);

    // The low-latency box of 1280 x 720 fits LEFT at 900 x 720.
    pipeline->setQuality(QualityMode::lowLatency);
    const auto smaller = waitForPicture([&](const ViewerModel::Picture& picture) {
        return picture.decoded.width == 900 && near(rgbAt(picture.decoded.bgra, 246, 246), yellow);
    });
    ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->decoded.height, 720);

    EXPECT_EQ(viewer.configurations, 3);
    EXPECT_EQ(viewer.errors, 0);
    EXPECT_EQ(viewer.framesWithoutConfiguration, 0);
    EXPECT_EQ(viewer.picturesOfAnotherSize, 0);
    const std::vector<VideoFrame> frames = outlet.all<VideoFrame>();
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].sequence, i + 1);
}

TEST_F(StreamPipelineX11Test, ABusyEncoderCostsOneGrabThatWaitsAndWhenFreeTheNewestPictureFollows) {
    const xcb_window_t window = painter->fill(200, 56 + 200, 300, 300, red);
    const auto gate = std::make_shared<EncoderGate>();
    EncoderRecorder encoders(gate);
    gate->hold();
    const auto counting = std::make_shared<CountingCapture>(makeScreenCapturer(*queue, false));
    StreamPipeline::Parts parts;
    parts.capture = counting;
    parts.makeEncoder = encoders.factory();
    // LEFT as it is, at 60 frames a second.
    start(QualityMode::lowLatency, leftID(), false, std::move(parts));
    ASSERT_TRUE(counting->waitForFrames(1));

    // The next grab overlaps the encode of the first frame: one change, one frame that waits.
    painter->repaint(window, blue);
    painter->sync();
    ASSERT_TRUE(counting->waitForFrames(2));
    // The screen changes over a dozen frame intervals while the first frame stays in the encoder.
    const std::uint32_t colour = painter->recolour(window, 20, 10ms);
    EXPECT_EQ(counting->captureTimes().size(), 2u) << "grabs beyond the one waiting frame would be thrown away";

    const std::uint64_t freedAt = uptimeNanoseconds();
    gate->release();  // the waiting frame goes in, and the next grab overlaps its encode
    ASSERT_TRUE(counting->waitForFrames(3));
    const std::vector<std::uint64_t> times = counting->captureTimes();
    EXPECT_GE(times[2], freedAt) << "grabbed once the waiting frame went in, not while it waited";
    const std::optional<PixelBuffer> fresh = counting->newest();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(rgbAt(*fresh, 350, 350), colour);

    // Free-running against a screen that changes faster than the frame rate, every grab is encoded.
    gate->open();
    ASSERT_TRUE(gate->waitForOutputs(3));
    {
        const ChangingWindow changing(window);
        ASSERT_TRUE(gate->waitForOutputs(20));
    }
    const std::size_t grabs = counting->captureTimes().size();
    const std::size_t encoded = gate->forcedKeyframes().size();
    EXPECT_LE(grabs, encoded + 1) << "at most the frame on its way to the encoder or waiting for it is not encoded";
}

TEST_F(StreamPipelineX11Test, FullColourInTheQualityModeStreamsHevc444) {
    // A one-pixel red line on white: with 4:2:0 chroma the line and its neighbour would share
    // their colour, so neither could come out as clean as this.
    painter->fill(300, 56 + 300, 400, 200, white);
    painter->fill(501, 56 + 300, 1, 200, red);
    start(QualityMode::quality, leftID(), true);

    const auto picture = waitForPicture([](const ViewerModel::Picture& candidate) {
        return near(rgbAt(candidate.decoded.bgra, 400, 400), white) &&
               near(rgbAt(candidate.decoded.bgra, 501, 400), red, 60);
    });
    ASSERT_TRUE(picture) << viewer.pictures.size() << " pictures decoded";
    EXPECT_EQ(picture->codec, StreamConfiguration::Codec::hevc);
    EXPECT_EQ(picture->decoded.pixelFormat, "yuv444p");
    EXPECT_EQ(picture->decoded.width, 1280);
    EXPECT_EQ(picture->decoded.height, 1024);
    EXPECT_TRUE(near(rgbAt(picture->decoded.bgra, 500, 400), white, 60));
    EXPECT_TRUE(near(rgbAt(picture->decoded.bgra, 502, 400), white, 60));
    EXPECT_EQ(viewer.errors, 0);
}

}  // namespace
}  // namespace amberglade::testing

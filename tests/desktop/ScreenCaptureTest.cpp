#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "HelperMissing.h"
#include "PictureChecks.h"
#include "PrivateXServer.h"
#include "ScreenPainter.h"
#include "X11Fixture.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/desktop/DisplayInventory.h"
#include "amberglade/desktop/ScreenCapture.h"
#include "amberglade/session/StreamAdaptation.h"
#include "capture/LookPacing.h"
#include "x11/X11Connection.h"

namespace amberglade::testing {

using namespace amberglade::desktop;
using namespace amberglade::session;

namespace {

using namespace std::chrono_literals;

// What the capture handed over, as its owner's queue saw it. Only the newest frame is kept, so
// the test holds no more than one of the capture's frame buffers.
class Delivery {
public:
    struct Stop {
        std::exception_ptr error;
        bool byUser = false;
    };

    // Whether the owner is ready for the next frame at once (unless told to stay busy).
    bool frame(const PixelBuffer& frame, std::uint64_t captureTime) {
        const std::lock_guard lock(mutex_);
        captureTimes_.push_back(captureTime);
        latest_ = frame;
        changed_.notify_all();
        return !busy_;
    }

    // From now on the owner keeps each frame until the test says it is ready for the next.
    void stayBusy() {
        const std::lock_guard lock(mutex_);
        busy_ = true;
    }

    void stopped(std::exception_ptr error, bool byUser) {
        const std::lock_guard lock(mutex_);
        stop_ = Stop{std::move(error), byUser};
        changed_.notify_all();
    }

    // The first frame, from now on, that `wanted` takes; absent after `timeout`. The bounds only stop
    // a broken run: a first frame under sanitizers on a loaded machine may take seconds.
    std::optional<PixelBuffer> waitForFrame(const std::function<bool(const PixelBuffer&)>& wanted,
                                            std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        std::size_t seen = captureTimes_.size();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (changed_.wait_until(lock, deadline) != std::cv_status::timeout || captureTimes_.size() > seen) {
            if (captureTimes_.size() == seen) continue;
            seen = captureTimes_.size();
            if (latest_ && wanted(*latest_)) return latest_;
        }
        return std::nullopt;
    }

    // Whether `count` frames arrived in all, before `timeout`.
    bool waitForFrameCount(std::size_t count, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return captureTimes_.size() >= count; });
    }

    std::optional<Stop> waitForStop(std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return stop_.has_value(); });
        return stop_;
    }

    std::vector<std::uint64_t> captureTimes() {
        const std::lock_guard lock(mutex_);
        return captureTimes_;
    }

    std::size_t frameCount() {
        const std::lock_guard lock(mutex_);
        return captureTimes_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> captureTimes_;
    std::optional<PixelBuffer> latest_;
    std::optional<Stop> stop_;
    bool busy_ = false;
};

const auto anyFrame = [](const PixelBuffer&) { return true; };

template <class Error>
std::optional<Error> errorOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& expected) {
        return expected;
    } catch (...) {
        return std::nullopt;
    }
}

class ScreenCaptureTest : public X11Fixture {
protected:
    void SetUp() override {
        X11Fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        painter = std::make_unique<ScreenPainter>();
        ASSERT_TRUE(painter->connected());
        capture = makeCapture(false);
    }

    void TearDown() override {
        if (capture) capture->stop();
    }

    std::shared_ptr<ScreenCapture> makeCapture(bool showsCursor) {
        auto made = ScreenCapture::make(queue, showsCursor);
        made->setFrameHandler([delivery = delivery, weak = std::weak_ptr<ScreenCapture>(made)](
                                  const PixelBuffer& frame, std::uint64_t captureTime) {
            const bool readyForNext = delivery->frame(frame, captureTime);
            const auto self = weak.lock();
            if (readyForNext && self) self->readyForNextFrame();
        });
        made->setStopHandler(
            [delivery = delivery](std::exception_ptr error, bool byUser) { delivery->stopped(error, byUser); });
        return made;
    }

    SerialQueue queue{"com.brel.amberglade.host.capture"};
    std::unique_ptr<ScreenPainter> painter;
    std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
    std::shared_ptr<ScreenCapture> capture;
};

// LEFT is 1280 x 1024 at (0, 56) of the root window; RIGHT is 2560 x 1080 at (1280, 0).

TEST_F(ScreenCaptureTest, CapturingTheSecondMonitorReturnsWhatIsDrawnOnIt) {
    painter->fill(1280 + 100, 50, 200, 100, red);
    painter->fill(1280 + 2000, 900, 300, 150, blue);
    painter->fill(100, 100, 400, 400, green);

    const auto before = uptimeNanoseconds();
    capture->start(rightID(), StreamSize{2560, 1080}, 30, false, false);
    const auto frame = delivery->waitForFrame(anyFrame);
    ASSERT_TRUE(frame);

    EXPECT_EQ(frame->width(), 2560);
    EXPECT_EQ(frame->height(), 1080);
    EXPECT_EQ(rgbAt(*frame, 100, 50), red) << "the rectangle's corner, in the monitor's own pixels";
    EXPECT_EQ(rgbAt(*frame, 299, 149), red);
    EXPECT_NE(rgbAt(*frame, 99, 50), red);
    EXPECT_NE(rgbAt(*frame, 100, 49), red);
    EXPECT_NE(rgbAt(*frame, 300, 149), red);
    EXPECT_EQ(rgbAt(*frame, 2000, 900), blue);
    EXPECT_EQ(rgbAt(*frame, 2299, 1049), blue);
    for (int y = 0; y < frame->height(); y += 8) {
        for (int x = 0; x < frame->width(); x += 8)
            ASSERT_NE(rgbAt(*frame, x, y), green) << "LEFT's content at " << x << "," << y;
    }
    const std::uint64_t captureTime = delivery->captureTimes().front();
    EXPECT_GE(captureTime, before);
    EXPECT_LE(captureTime, uptimeNanoseconds());
}

// The encoder scales while it converts, so the capture hands on the monitor's own pixels and only
// marks the size they stand for; the pipeline and the encoder go by that size.
TEST_F(ScreenCaptureTest, FramesStandForTheSizeFittedForTheProfileWithTheMonitorsOwnPixels) {
    const StreamSize fitted =
        streamSizeFitting(displayWithID(rightID()), StreamProfile::forQuality(QualityMode::balanced, 60, false));
    ASSERT_EQ(fitted, (StreamSize{1920, 810}));
    painter->fill(1280 + 400, 200, 800, 400, yellow);

    capture->start(rightID(), fitted, 30, false, false);
    const auto frame = delivery->waitForFrame(anyFrame);
    ASSERT_TRUE(frame);

    EXPECT_EQ(frame->scaledSize(), fitted);
    EXPECT_EQ(frame->width(), 2560);
    EXPECT_EQ(frame->height(), 1080);
    EXPECT_EQ(rgbAt(*frame, 400, 200), yellow);
    EXPECT_EQ(rgbAt(*frame, 1199, 599), yellow);
    EXPECT_NE(rgbAt(*frame, 399, 300), yellow);
    EXPECT_NE(rgbAt(*frame, 1200, 300), yellow);
    EXPECT_NE(rgbAt(*frame, 600, 600), yellow);
}

TEST_F(ScreenCaptureTest, FramesOfAChangingScreenKeepToTheFrameRate) {
    const xcb_window_t window = painter->fill(200, 200, 300, 300, red);
    {
        const ChangingWindow changing(window);
        capture->start(leftID(), StreamSize{1280, 1024}, 10, false, false);
        ASSERT_TRUE(delivery->waitForFrameCount(6)) << "the screen changed all the time";
        capture->stop();
    }

    const std::vector<std::uint64_t> times = delivery->captureTimes();
    // One look in each interval of a fixed grid at most: a late one may come close to the next,
    // never a third, and frames keep to the rate over time.
    for (std::size_t i = 2; i < times.size(); ++i) {
        EXPECT_GT(times[i] - times[i - 2], 100'000'000u) << "between frames " << i - 2 << " and " << i;
    }
    EXPECT_GT(times.back() - times.front(), (times.size() - 2) * 100'000'000u);
}

struct PacingCase {
    const char* name;
    std::uint64_t lastLook;  // in tenths of the frame interval
    std::uint64_t nextLook;
};

void PrintTo(const PacingCase& c, std::ostream* out) { *out << c.name; }

class LookPacing : public ::testing::TestWithParam<PacingCase> {};

// A look that came late, its owner busy, leaves the later ones where they were: the frame rate is
// kept over time, with never two looks in one frame interval.
TEST_P(LookPacing, TheNextLookIsDueAtTheNextIntervalOfAFixedGrid) {
    constexpr std::uint64_t tenth = 1'666'667;  // of a 60 fps interval
    constexpr std::uint64_t interval = 10 * tenth;
    EXPECT_EQ(nextLookAt(GetParam().lastLook * tenth, interval), GetParam().nextLook * tenth);
}

INSTANTIATE_TEST_SUITE_P(Looks, LookPacing,
                         ::testing::Values(PacingCase{"OnTime", 30, 40}, PacingCase{"ALittleLate", 33, 40},
                                           PacingCase{"AlmostAnIntervalLate", 39, 40},
                                           PacingCase{"MoreThanAnIntervalLate", 52, 60}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ScreenCaptureTest, WhileTheOwnerIsBusyNothingIsGrabbedAndWhenReadyItGetsTheNewestPicture) {
    const xcb_window_t window = painter->fill(200, 56 + 200, 300, 300, red);
    delivery->stayBusy();
    capture->start(leftID(), StreamSize{1280, 1024}, 60, false, false);
    ASSERT_TRUE(delivery->waitForFrame(anyFrame));

    // Twenty changes over a dozen frame intervals, none of which the busy owner could take.
    const std::uint32_t colour = painter->recolour(window, 20, 10ms);
    EXPECT_EQ(delivery->frameCount(), 1u) << "a frame grabbed while the owner is busy would be thrown away";

    const std::uint64_t readyAt = uptimeNanoseconds();
    queue.sync([&] { capture->readyForNextFrame(); });
    const auto next = delivery->waitForFrame(anyFrame);
    ASSERT_TRUE(next);
    EXPECT_EQ(rgbAt(*next, 350, 350), colour) << "the picture as it is when the owner is ready";
    EXPECT_GE(delivery->captureTimes().back(), readyAt) << "grabbed when the owner was ready, not before";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(delivery->frameCount(), 2u) << "one frame for each time the owner was ready";
}

TEST_F(ScreenCaptureTest, AStillScreenSendsNoNewFramesUntilTheMonitorChanges) {
    const xcb_window_t onLeft = painter->fill(300, 300, 100, 100, red);
    capture->start(leftID(), StreamSize{640, 512}, 30, false, false);
    ASSERT_TRUE(delivery->waitForFrame(anyFrame));

    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(delivery->frameCount(), 1u) << "nothing changed";

    painter->fill(1280 + 500, 500, 200, 200, blue);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(delivery->frameCount(), 1u) << "only the other monitor changed";

    painter->repaint(onLeft, green);
    const auto changed =
        delivery->waitForFrame([](const PixelBuffer& frame) { return rgbAt(frame, 350, 294) == green; });
    EXPECT_TRUE(changed) << "drawing on the captured monitor sends a frame";
}

TEST_F(ScreenCaptureTest, AMonitorThatMovesIsFollowedWithoutAnyDrawing) {
    painter->fill(0, 600, 100, 100, red);
    painter->fill(700, 600, 100, 100, blue);
    ASSERT_TRUE(client->setMonitor("MOVING", false, 0, 600, 640, 400, std::nullopt));
    const std::uint32_t moving = outputlessBit | client->atom("MOVING");

    capture->start(moving, StreamSize{640, 400}, 30, false, false);
    EXPECT_TRUE(delivery->waitForFrame([](const PixelBuffer& frame) { return rgbAt(frame, 50, 50) == red; }));
    ASSERT_TRUE(client->setMonitor("MOVING", false, 650, 600, 640, 400, std::nullopt));
    EXPECT_TRUE(delivery->waitForFrame([](const PixelBuffer& frame) { return rgbAt(frame, 100, 50) == blue; }));

    capture->stop();
    EXPECT_TRUE(client->deleteMonitor("MOVING"));
}

TEST_F(ScreenCaptureTest, AMonitorRemovedThroughRandrStopsTheCaptureWithDisplayNotFound) {
    ASSERT_TRUE(client->setMonitor("GONE", false, 0, 56, 640, 480, std::nullopt));
    const std::uint32_t gone = outputlessBit | client->atom("GONE");
    capture->start(gone, StreamSize{640, 480}, 30, false, false);
    ASSERT_TRUE(delivery->waitForFrame(anyFrame));

    ASSERT_TRUE(client->deleteMonitor("GONE"));
    const auto stop = delivery->waitForStop();
    ASSERT_TRUE(stop);
    const auto error = errorOf<ScreenCapture::CaptureError>(stop->error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ScreenCapture::CaptureError::Kind::displayNotFound);
    EXPECT_FALSE(stop->byUser);

    try {
        capture->switchDisplay(leftID(), StreamSize{640, 512}, 30, false);
        FAIL() << "a stopped stream cannot move";
    } catch (const ScreenCapture::CaptureError& moving) {
        EXPECT_EQ(moving.kind, ScreenCapture::CaptureError::Kind::notRunning);
    }
}

TEST_F(ScreenCaptureTest, SwitchingMovesTheRunningCaptureToAnotherDisplayAndSize) {
    painter->fill(1280 + 10, 10, 200, 200, blue);
    capture->start(leftID(), StreamSize{1280, 1024}, 30, false, false);
    ASSERT_TRUE(delivery->waitForFrame(anyFrame));

    capture->switchDisplay(rightID(), StreamSize{1280, 540}, 30, true);
    const auto frame = delivery->waitForFrame([](const PixelBuffer& candidate) {
        return candidate.scaledSize() == StreamSize{1280, 540};
    });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 2560) << "RIGHT's own pixels, for the encoder to scale";
    EXPECT_EQ(rgbAt(*frame, 110, 110), blue) << "RIGHT's content";
}

TEST_F(ScreenCaptureTest, OperationsOutsideTheRunningStateFailAsDocumented) {
    try {
        capture->start(0x7ffffff0, StreamSize{640, 480}, 30, false, false);
        FAIL() << "no such display";
    } catch (const ScreenCapture::CaptureError& error) {
        EXPECT_EQ(error.kind, ScreenCapture::CaptureError::Kind::displayNotFound);
    }
    try {
        capture->switchDisplay(leftID(), StreamSize{640, 512}, 30, false);
        FAIL() << "nothing runs";
    } catch (const ScreenCapture::CaptureError& error) {
        EXPECT_EQ(error.kind, ScreenCapture::CaptureError::Kind::notRunning);
    }
    EXPECT_THROW(capture->start(leftID(), StreamSize{640, 512}, 0, false, false), std::invalid_argument);
    EXPECT_EQ(capture->display(rightID()), (ScreenCapture::Display{rightID(), 1280, 0, 2560, 1080}));
}

TEST_F(ScreenCaptureTest, AStoppedCaptureDeliversNothingMoreAndStopsOnlyOnce) {
    const xcb_window_t window = painter->fill(200, 200, 300, 300, red);
    capture->start(leftID(), StreamSize{1280, 1024}, 60, false, false);
    ASSERT_TRUE(delivery->waitForFrame(anyFrame));
    capture->stop();
    const std::size_t delivered = delivery->frameCount();
    painter->repaint(window, blue);
    painter->sync();
    std::this_thread::sleep_for(200ms);
    capture->stop();
    EXPECT_EQ(delivery->frameCount(), delivered);
    EXPECT_FALSE(delivery->waitForStop(0ms)) << "a stop that was asked for is not reported";
}

TEST_F(ScreenCaptureTest, ExcludedWindowsAreKeptButStayInTheFramesOnX11) {
    const xcb_window_t window = painter->fill(1280 + 100, 100, 100, 100, red);
    capture->setExcludedWindows({window, 0x7ffffff0});
    EXPECT_EQ(capture->excludedWindows(), std::vector<std::uint32_t>{window}) << "unknown ids are dropped";

    capture->start(rightID(), StreamSize{2560, 1080}, 30, false, false);
    const auto frame = delivery->waitForFrame(anyFrame);
    ASSERT_TRUE(frame);
    EXPECT_EQ(rgbAt(*frame, 150, 150), red) << "a grab of the X screen cannot leave a window out";

    capture->setExcludedWindows({});
    EXPECT_TRUE(capture->excludedWindows().empty());
}

TEST_F(ScreenCaptureTest, WithTheCursorShownThePointerIsDrawnIntoTheFrames) {
    painter->fill(1280 + 400, 400, 200, 200, green);
    xcb_warp_pointer(client->raw(), XCB_NONE, client->root(), 0, 0, 0, 0, 1280 + 500, 500);
    painter->sync();
    std::free(xcb_get_input_focus_reply(client->raw(), xcb_get_input_focus(client->raw()), nullptr));
    const auto notGreenAround = [](const PixelBuffer& frame) {
        int count = 0;
        for (int y = 480; y < 520; ++y) {
            for (int x = 480; x < 520; ++x) count += rgbAt(frame, x, y) != green ? 1 : 0;
        }
        return count;
    };

    capture->start(rightID(), StreamSize{2560, 1080}, 30, false, false);
    const auto without = delivery->waitForFrame(anyFrame);
    ASSERT_TRUE(without);
    EXPECT_EQ(notGreenAround(*without), 0);
    capture->stop();

    const auto withCursor = makeCapture(true);
    withCursor->start(rightID(), StreamSize{2560, 1080}, 30, false, false);
    const auto with = delivery->waitForFrame(anyFrame);
    withCursor->stop();
    ASSERT_TRUE(with);
    EXPECT_GT(notGreenAround(*with), 10);
}

TEST_F(ScreenCaptureTest, DisplaysWithoutAModeRefreshRateAreLimitedTo60) {
    EXPECT_EQ(frameRateLimit(120, leftID()), 60) << "Xvfb's output has a mode without timings";
    EXPECT_EQ(frameRateLimit(120, rightID()), 60) << "a monitor without outputs has no mode";
    EXPECT_EQ(frameRateLimit(30, rightID()), 30);
}

TEST_F(ScreenCaptureTest, AnXServerThatGoesAwayStopsTheCaptureWithAnX11Error) {
    std::string whyNoServer;
    auto ownServer = PrivateXServer::start(640, 480, whyNoServer);
    if (!ownServer) HELPER_MISSING() << whyNoServer;
    std::uint32_t output = 0;
    {
        X11TestClient own;
        ASSERT_TRUE(own.connected());
        ASSERT_FALSE(own.outputs().empty());
        output = own.outputs().front();
    }
    capture->start(output, StreamSize{640, 480}, 30, false, false);
    ASSERT_TRUE(delivery->waitForFrame(anyFrame));

    ownServer.reset();
    const auto stop = delivery->waitForStop();
    ASSERT_TRUE(stop);
    EXPECT_TRUE(errorOf<X11Error>(stop->error));
    EXPECT_FALSE(stop->byUser);
}

}  // namespace
}  // namespace amberglade::testing

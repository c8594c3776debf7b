#include "HelperMissing.h"
#include "PrivatePulseAudio.h"
#include "X11Fixture.h"

#include "amberglade/core/Log.h"
#include "amberglade/desktop/ScreenCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace amberglade::testing {

using namespace amberglade::desktop;

namespace {

using namespace std::chrono_literals;

// What a capture handed over: frames counted, sound kept with its loudest sample.
class Heard {
public:
    void frame() {
        const std::lock_guard lock(mutex_);
        ++frames_;
    }
    void sound(const PcmBuffer& buffer) {
        const std::lock_guard lock(mutex_);
        ++buffers_;
        for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
            loudest_ = std::max(loudest_, std::abs(buffer.floatChannelData(0)[i]));
        }
    }
    int frames() const {
        const std::lock_guard lock(mutex_);
        return frames_;
    }
    int buffers() const {
        const std::lock_guard lock(mutex_);
        return buffers_;
    }
    float loudest() const {
        const std::lock_guard lock(mutex_);
        return loudest_;
    }

private:
    mutable std::mutex mutex_;
    int frames_ = 0;
    int buffers_ = 0;
    float loudest_ = 0;
};

std::vector<float> tone(double seconds) {
    std::vector<float> interleaved(static_cast<std::size_t>(seconds * 48'000) * 2);
    for (std::size_t i = 0; i < interleaved.size() / 2; ++i) {
        interleaved[2 * i] = interleaved[2 * i + 1] =
            static_cast<float>(0.5 * std::sin(2 * M_PI * 1'000 * i / 48'000.0));
    }
    return interleaved;
}

class ScreenCaptureSoundTest : public X11Fixture {
protected:
    void SetUp() override {
        X11Fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string whyNoPulse;
        pulse = PrivatePulseAudio::start(whyNoPulse);
        if (!pulse) HELPER_MISSING() << "No private PulseAudio: " << whyNoPulse;
        Log::startRecording();
    }

    void TearDown() override {
        if (capture) capture->stop();
        Log::stopRecording();
    }

    void makeCapture(bool withSound) {
        capture = ScreenCapture::make(queue, false);
        capture->setFrameHandler([heard = heard](const PixelBuffer&, std::uint64_t) { heard->frame(); });
        if (withSound)
            capture->setAudioHandler([heard = heard](const PcmBuffer& buffer, std::uint64_t) { heard->sound(buffer); });
    }

    // Plays a tone until the capture hears it.
    bool hearsTone() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            pulse->wakeOutputs();
            pulse->play("first", tone(0.3));
            if (eventually([&] { return heard->loudest() > 0.3f; }, 1s)) return true;
        }
        return false;
    }

    Runtime runtime{Runtime::Options{2}};
    SerialQueue queue{"com.brel.amberglade.host.capture", runtime};
    std::unique_ptr<PrivatePulseAudio> pulse;
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    std::shared_ptr<ScreenCapture> capture;
};

TEST_F(ScreenCaptureSoundTest, SoundSwitchedOnAndOffWhileThePictureRuns) {
    makeCapture(true);
    EXPECT_THROW(capture->setCapturesAudio(true), ScreenCapture::CaptureError);
    capture->start(leftID(), StreamSize{640, 512}, 30, false, false);
    EXPECT_TRUE(eventually([&] { return heard->frames() > 0; }));
    pulse->play("first", tone(0.2));
    EXPECT_EQ(heard->buffers(), 0);

    capture->setCapturesAudio(true);
    ASSERT_TRUE(hearsTone());

    capture->setCapturesAudio(false);
    const int buffers = heard->buffers();
    pulse->play("first", tone(0.3));
    EXPECT_EQ(heard->buffers(), buffers);
}

TEST_F(ScreenCaptureSoundTest, SoundAskedAtTheStartComesOnlyWithAnAudioHandler) {
    makeCapture(true);
    capture->start(leftID(), StreamSize{640, 512}, 30, true, false);
    ASSERT_TRUE(hearsTone());
    capture->stop();
    const int buffers = heard->buffers();
    pulse->play("first", tone(0.3));
    EXPECT_EQ(heard->buffers(), buffers);

    auto silent = ScreenCapture::make(queue, false);
    silent->start(leftID(), StreamSize{640, 512}, 30, true, false);
    try {
        silent->setCapturesAudio(true);
        ADD_FAILURE() << "a capture without an audio handler took sound";
    } catch (const ScreenCapture::CaptureError& error) {
        EXPECT_EQ(error.kind, ScreenCapture::CaptureError::Kind::notRunning);
    }
    silent->stop();
}

TEST_F(ScreenCaptureSoundTest, WithoutASoundServerThePictureGoesOnAndTheFailureIsLogged) {
    pulse.reset();
    // Never the machine's own sound server.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/amberglade/native", 1);
    makeCapture(true);
    capture->start(leftID(), StreamSize{640, 512}, 30, true, false);
    EXPECT_TRUE(eventually([&] { return heard->frames() > 0; }));
    EXPECT_TRUE(eventually([] {
        const auto records = Log::recorded();
        return std::any_of(records.begin(), records.end(), [](const LogRecord& record) {
            return record.message.starts_with("The sound capture failed to start: ");
        });
    }));
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace amberglade::testing

#include "Eventually.h"
#include "HelperMissing.h"
#include "PrivatePulseAudio.h"
#include "ToneAnalysis.h"

#include "amberglade/audio/AudioWire.h"
#include "amberglade/core/Clock.h"
#include "amberglade/desktop/SystemSoundCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace amberglade {

using namespace amberglade::desktop;

namespace {

using namespace std::chrono_literals;
using CaptureError = SystemSoundCapture::CaptureError;

// Everything a capture hands over, with whether it arrived on the capture's queue.
class Recorder {
public:
    struct Sound {
        PcmBuffer buffer;
        std::uint64_t captureTime;
        bool onQueue;
    };

    std::unique_ptr<SystemSoundCapture> makeCapture() {
        auto capture = std::make_unique<SystemSoundCapture>(
            [this](const PcmBuffer& buffer, std::uint64_t time) {
                add([&] { heard.push_back({buffer, time, queue_->isCurrent()}); });
            },
            [this](const CaptureError& error) { add([&] { stops.push_back(error); }); });
        queue_ = &capture->queue();
        return capture;
    }
    SystemSoundCapture::StartCompletion completion() {
        return [this](std::optional<CaptureError> error) {
            add([&] {
                completions.push_back(error);
                completionOnQueue = queue_->isCurrent();
            });
        };
    }

    // Waits until `ready` holds, at most `timeout`.
    template <class Predicate>
    bool waitUntil(Predicate ready, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ready(*this); });
    }

    // For predicates, which run under the lock.
    std::size_t soundCount() const { return heard.size(); }
    std::vector<Sound> snapshot() {
        std::lock_guard lock(mutex_);
        return heard;
    }
    std::size_t soundCountNow() {
        std::lock_guard lock(mutex_);
        return heard.size();
    }

    std::vector<Sound> heard;
    std::vector<CaptureError> stops;
    std::vector<std::optional<CaptureError>> completions;
    bool completionOnQueue = false;

private:
    template <class Change>
    void add(Change change) {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }

    SerialQueue* queue_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
};

std::vector<float> stereoTone(double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * 48'000);
    const auto left = testing::sine(1'000, 0.5, 48'000, frames);
    const auto right = testing::sine(1'000, 0.25, 48'000, frames);
    std::vector<float> interleaved(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    return interleaved;
}

struct Heard {
    double left = 0;
    double right = 0;
    double frequency = 0;
    std::uint64_t onset = 0;  // capture time of the first 10 ms where the tone is clearly there
};

Heard listen(const std::vector<Recorder::Sound>& sounds) {
    std::vector<float> left;
    std::vector<float> right;
    std::vector<std::uint64_t> times;  // capture time of each frame
    for (const auto& sound : sounds) {
        const auto frames = sound.buffer.frameLength();
        left.insert(left.end(), sound.buffer.floatChannelData(0), sound.buffer.floatChannelData(0) + frames);
        right.insert(right.end(), sound.buffer.floatChannelData(1), sound.buffer.floatChannelData(1) + frames);
        for (std::uint32_t i = 0; i < frames; ++i) times.push_back(sound.captureTime + i * 1'000'000'000ull / 48'000);
    }
    Heard heard;
    constexpr std::size_t step = 480;
    for (std::size_t start = 0; start + step <= left.size(); start += step) {
        if (testing::amplitudeAt(std::span<const float>(left.data() + start, step), 1'000, 48'000) > 0.25) {
            heard.onset = times[start];
            break;
        }
    }
    // The loudest 100 ms gives the levels and the pitch.
    constexpr std::size_t window = 4'800;
    for (std::size_t start = 0; start + window <= left.size(); start += step) {
        const std::span<const float> stretch(left.data() + start, window);
        const double level = testing::amplitudeAt(stretch, 1'000, 48'000);
        if (level > heard.left) {
            heard.left = level;
            heard.right = testing::amplitudeAt(std::span<const float>(right.data() + start, window), 1'000, 48'000);
            heard.frequency = testing::dominantFrequency(stretch, 48'000);
        }
    }
    return heard;
}

class SystemSoundCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        pulse = testing::PrivatePulseAudio::start(whyNot);
        if (!pulse) HELPER_MISSING() << "No private PulseAudio: " << whyNot;
        capture = recorder.makeCapture();
    }

    void startCapture() {
        capture->start(recorder.completion());
        ASSERT_TRUE(recorder.waitUntil([](Recorder& r) { return !r.completions.empty(); }));
        ASSERT_FALSE(recorder.completions[0]) << recorder.completions[0]->what();
        pulse->wakeOutputs();
    }

    Recorder recorder;
    std::unique_ptr<testing::PrivatePulseAudio> pulse;
    std::unique_ptr<SystemSoundCapture> capture;
};

TEST_F(SystemSoundCaptureTest, HearsTheDefaultOutputAsDatedWirePcm) {
    startCapture();
    EXPECT_TRUE(recorder.completionOnQueue);
    EXPECT_EQ(capture->queue().label(), "com.brel.amberglade.host.capture.audio");

    const std::uint64_t playedFrom = uptimeNanoseconds();
    const auto startedBy = pulse->play("first", stereoTone(0.5));
    ASSERT_TRUE(startedBy);
    ASSERT_TRUE(recorder.waitUntil(
        [&](Recorder& r) { return !r.heard.empty() && r.heard.back().captureTime > *startedBy + 600'000'000; }));
    capture->stop();

    const auto sounds = recorder.snapshot();
    for (const auto& sound : sounds) {
        ASSERT_EQ(sound.buffer.format(), *AudioWire::pcm(48'000, 2));
        ASSERT_TRUE(sound.onQueue);
    }
    // Each buffer is dated about where the previous one ended.
    for (std::size_t i = 1; i < sounds.size(); ++i) {
        const std::uint64_t end =
            sounds[i - 1].captureTime + sounds[i - 1].buffer.frameLength() * 1'000'000'000ull / 48'000;
        EXPECT_NEAR(static_cast<double>(sounds[i].captureTime), static_cast<double>(end), 15e6) << "buffer " << i;
    }
    const Heard heard = listen(sounds);
    EXPECT_NEAR(heard.frequency, 1'000, 5);
    EXPECT_NEAR(heard.left, 0.5, 0.05);
    EXPECT_NEAR(heard.right, 0.25, 0.025);
    // The tone is dated from when it began to play, give or take the output's short latency.
    EXPECT_GT(heard.onset + 20'000'000, playedFrom);
    EXPECT_LT(heard.onset, *startedBy + 20'000'000);
}

TEST_F(SystemSoundCaptureTest, FollowsTheDefaultOutputWhenTheUserSwitches) {
    startCapture();
    ASSERT_TRUE(pulse->control({"set-default-sink", "second"}));
    ASSERT_TRUE(
        testing::eventually([&] { return pulse->recordedSources() == std::vector<std::string>{"second.monitor"}; }));
    pulse->wakeOutputs();
    const auto startedBy = pulse->play("second", stereoTone(0.5));
    ASSERT_TRUE(startedBy);
    ASSERT_TRUE(recorder.waitUntil(
        [&](Recorder& r) { return !r.heard.empty() && r.heard.back().captureTime > *startedBy + 600'000'000; }));
    capture->stop();

    EXPECT_NEAR(listen(recorder.snapshot()).left, 0.5, 0.05);
}

TEST_F(SystemSoundCaptureTest, NothingArrivesAfterStop) {
    startCapture();
    ASSERT_TRUE(recorder.waitUntil([](Recorder& r) { return r.soundCount() >= 3; }));
    capture->stop();
    const std::size_t heard = recorder.soundCountNow();
    // While a tone plays the output's monitor has sound to give any stream still open.
    ASSERT_TRUE(pulse->play("first", stereoTone(0.2)));
    EXPECT_EQ(recorder.soundCountNow(), heard);
    EXPECT_TRUE(recorder.stops.empty());
}

TEST_F(SystemSoundCaptureTest, LosingTheServerIsReportedAsAStop) {
    startCapture();
    pulse->kill();
    ASSERT_TRUE(recorder.waitUntil([](Recorder& r) { return !r.stops.empty(); }));
    EXPECT_EQ(recorder.stops[0].kind, CaptureError::Kind::streamFailed);
    EXPECT_EQ(recorder.completions.size(), 1u);
}

TEST_F(SystemSoundCaptureTest, CanStartAgainAfterStop) {
    startCapture();
    capture->stop();
    capture->start(recorder.completion());
    ASSERT_TRUE(recorder.waitUntil([](Recorder& r) { return r.completions.size() == 2; }));
    EXPECT_FALSE(recorder.completions[1]);
    pulse->wakeOutputs();
    const std::size_t before = recorder.soundCountNow();
    EXPECT_TRUE(recorder.waitUntil([&](Recorder& r) { return r.soundCount() > before + 2; }));
}

TEST_F(SystemSoundCaptureTest, StopWhileStartingCompletesOnceWithoutError) {
    capture->start(recorder.completion());
    capture->stop();
    ASSERT_TRUE(recorder.waitUntil([](Recorder& r) { return !r.completions.empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.completions.size(), 1u);
    EXPECT_FALSE(recorder.completions[0]);
}

TEST(SystemSoundCaptureWithoutServer, StartReportsThatNoSoundServerAnswers) {
    const char* previous = std::getenv("PULSE_SERVER");
    const std::string saved = previous ? previous : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/amberglade/native", 1);

    Recorder recorder;
    auto capture = recorder.makeCapture();
    capture->start(recorder.completion());
    ASSERT_TRUE(recorder.waitUntil([](Recorder& r) { return !r.completions.empty(); }));
    ASSERT_TRUE(recorder.completions[0]);
    EXPECT_EQ(recorder.completions[0]->kind, CaptureError::Kind::noSoundServer);
    EXPECT_TRUE(recorder.stops.empty());

    if (previous)
        ::setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace amberglade

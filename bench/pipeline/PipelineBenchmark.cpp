// How long a captured frame takes to leave the stream pipeline as a `videoFrame` (drop rules, the
// encoder with its conversion, the hops to the encoder's thread and back, the messages), next to
// the encoder alone on the same frames; and how many frames per second each stream profile
// sustains on this machine, with frames offered at the profile's rate and as fast as they come.
// No X server and no network: the frames are handed to the pipeline as the capture hands them
// over, and its messages are taken as they leave it. `streaming_benchmark` measures the whole path.
//
// Frames are the scrolling document of the encoder benchmark, a different one at every offer,
// each stamped with the uptime at which it was offered. The Viewer's side acknowledges every frame
// at once and nothing waits on the stream, so only the encoder holds frames back.
//
// cpu_ms_per_frame counts every thread of the process (the encoder's included) per frame that
// left the pipeline; the benchmark library's own CPU column counts the calling thread only.

#include "ProcessCpu.h"
#include "ScreenFrames.h"
#include "SerialEncoder.h"

#include "amberglade/core/Clock.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/session/StreamPipeline.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace amberglade::bench {

using namespace amberglade::desktop;
using namespace amberglade::session;
using namespace amberglade::transport;

namespace {

using namespace std::chrono_literals;

struct Stream {
    std::optional<QualityMode> quality;  // none for a thumbnail
    int displayWidth;
    int displayHeight;
    bool fullColor;
};

constexpr Stream automatic1080{QualityMode::automatic, 1920, 1080, false};
constexpr Stream balanced1080{QualityMode::balanced, 1920, 1080, false};
constexpr Stream lowLatency1080{QualityMode::lowLatency, 1920, 1080, false};
constexpr Stream quality1080{QualityMode::quality, 1920, 1080, false};
constexpr Stream fullColor1080{QualityMode::quality, 1920, 1080, true};
constexpr Stream quality1600{QualityMode::quality, 2560, 1600, false};
constexpr Stream fullColor1600{QualityMode::quality, 2560, 1600, true};
constexpr Stream thumbnail1080{std::nullopt, 1920, 1080, false};

// A 60 Hz display for a Viewer that takes 60 frames per second.
constexpr int frameRateLimit = 60;

StreamProfile profileOf(const Stream& stream) {
    return stream.quality ? StreamProfile::forQuality(*stream.quality, frameRateLimit, stream.fullColor)
                          : StreamProfile::thumbnail();
}

DisplayInfo displayOf(const Stream& stream) {
    DisplayInfo display;
    display.id = 1;
    display.pixelWidth = static_cast<std::uint32_t>(stream.displayWidth);
    display.pixelHeight = static_cast<std::uint32_t>(stream.displayHeight);
    display.frame = {0, 0, double(stream.displayWidth), double(stream.displayHeight)};
    return display;
}

StreamSize sizeOf(const Stream& stream) { return streamSizeFitting(displayOf(stream), profileOf(stream)); }

std::string labelOf(const Stream& stream, bool isFullColor) {
    const StreamSize size = sizeOf(stream);
    return std::string(isFullColor ? "HEVC 4:4:4 " : "H.264 ") + std::to_string(size.width) + "x" +
           std::to_string(size.height) + " @" + std::to_string(profileOf(stream).frameRate);
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void reportLatencies(benchmark::State& state, const std::vector<double>& seconds) {
    state.counters["median_ms"] = percentile(seconds, 0.5) * 1e3;
    state.counters["p99_ms"] = percentile(seconds, 0.99) * 1e3;
}

// A session whose streams never back up, handing every message on as it is sent.
class ForwardingOutlet final : public MessageOutlet {
public:
    explicit ForwardingOutlet(std::function<void(const Message&)> onSend) : onSend_(std::move(onSend)) {}
    void send(const Message& message) override { onSend_(message); }
    std::int64_t pendingVideoCount(StreamKind) const override { return 0; }
    std::int64_t pendingAudioCount() const override { return 0; }

private:
    const std::function<void(const Message&)> onSend_;
};

// A capture that grabs nothing: the harness offers the frames itself.
class OfferedCapture final : public ScreenCapturer {
public:
    void setFrameHandler(FrameHandler handler) override { onFrame = std::move(handler); }
    void setStopHandler(StopHandler) override {}
    void start(std::uint32_t, StreamSize, int, bool, bool) override {}
    void switchDisplay(std::uint32_t, StreamSize, int, bool) override {}
    void setExcludedWindows(const std::set<std::uint32_t>&) override {}
    void setCapturesAudio(bool) override { throw CaptureError(CaptureError::Kind::notRunning); }
    void stop() override {}
    void readyForNextFrame() override {}

    FrameHandler onFrame;
};

// One pipeline with a stand-in capture and a Viewer that acknowledges everything at once.
class Harness {
public:
    explicit Harness(const Stream& stream) {
        StreamPipeline::Setup setup;
        setup.profile = profileOf(stream);
        setup.quality = stream.quality;
        setup.display = displayOf(stream);
        setup.viewerFrameRate = frameRateLimit;
        setup.topFrameRate = frameRateLimit;
        setup.decodesFullColor = stream.fullColor;

        StreamPipeline::Parts parts;
        parts.queue = queue_;
        parts.outlet = std::make_shared<ForwardingOutlet>([this](const Message& message) { sent(message); });
        parts.capture = capture_;
        parts.frameRateLimit = [](int, std::uint32_t) { return frameRateLimit; };
        pipeline_ = StreamPipeline::make(setup, std::move(parts));
        weakPipeline_ = pipeline_;
        pipeline_->start();
    }

    // As the capture does: stamped with the uptime, then handed over on the pipeline's queue.
    void offer(const PixelBuffer& frame) {
        const std::uint64_t captureTime = uptimeNanoseconds();
        queue_->async([this, frame, captureTime] { capture_->onFrame(frame, captureTime); });
    }

    // Seconds from capture to leaving the pipeline of the `count`-th frame sent; none after a minute.
    std::optional<double> waitForFrame(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 1min, [&] { return latencies_.size() >= count; })) return std::nullopt;
        return latencies_[count - 1];
    }

    bool isFullColor() const { return pipeline_->state().isFullColor; }

    std::size_t framesSent() {
        const std::lock_guard lock(mutex_);
        return latencies_.size();
    }

    ~Harness() {
        pipeline_.reset();
        queue_->sync([] {});
    }

private:
    void sent(const Message& message) {
        const auto* frame = std::get_if<VideoFrame>(&message);
        if (!frame) return;
        const std::uint64_t now = uptimeNanoseconds();
        // Sent from inside the pipeline, which is therefore still there.
        if (const auto pipeline = weakPipeline_.lock()) pipeline->acknowledge(frame->sequence);
        const std::lock_guard lock(mutex_);
        latencies_.push_back(double(now - frame->captureTime) / 1e9);
        changed_.notify_all();
    }

    Runtime runtime_{Runtime::Options{2}};
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>(StreamPipeline::queueLabel, runtime_);
    std::shared_ptr<OfferedCapture> capture_ = std::make_shared<OfferedCapture>();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<double> latencies_;
    std::weak_ptr<StreamPipeline> weakPipeline_;
    std::shared_ptr<StreamPipeline> pipeline_;
};

// One frame at a time, each offered once the one before has left, so that every frame finds the
// pipeline idle: the time of the path itself, not of waiting behind another frame.
void pipelineLatency(benchmark::State& state, Stream stream) {
    const StreamSize size = sizeOf(stream);
    const auto& frames = scrollingDocument(size.width, size.height);
    Harness harness(stream);
    harness.offer(frames[0]);  // the first opens the encoder and is a keyframe
    if (!harness.waitForFrame(1)) {
        state.SkipWithError("the pipeline sent nothing");
        return;
    }
    std::vector<double> latencies;
    std::size_t index = 1;
    const CpuMeter meter;
    for (auto _ : state) {
        harness.offer(frames[index % frames.size()]);
        const std::optional<double> latency = harness.waitForFrame(++index);
        if (!latency) {
            state.SkipWithError("a frame never left the pipeline");
            return;
        }
        state.SetIterationTime(*latency);
        latencies.push_back(*latency);
    }
    reportLatencies(state, latencies);
    state.counters["cpu_ms_per_frame"] = meter.cpuSeconds() / double(latencies.size()) * 1e3;
    state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}

// The same frames submitted straight to an encoder of the same settings, waited for one by one.
void encoderLatency(benchmark::State& state, Stream stream) {
    const StreamSize size = sizeOf(stream);
    const auto& frames = scrollingDocument(size.width, size.height);
    SerialEncoder encoder(VideoEncoder::make(StreamPipeline::encoderSettings(size, profileOf(stream))));
    if (!encoder.encode(frames[0], true)) {
        state.SkipWithError("the encoder refused a frame");
        return;
    }
    std::vector<double> latencies;
    std::size_t index = 1;
    const CpuMeter meter;
    for (auto _ : state) {
        const std::optional<double> latency = encoder.encode(frames[index++ % frames.size()], false);
        if (!latency) {
            state.SkipWithError("the encoder refused a frame");
            return;
        }
        state.SetIterationTime(*latency);
        latencies.push_back(*latency);
    }
    reportLatencies(state, latencies);
    state.counters["cpu_ms_per_frame"] = meter.cpuSeconds() / double(latencies.size()) * 1e3;
    state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}

// Frames offered for a few seconds, either at the profile's frame rate (what capture delivers from
// a screen that changes all the time) or every millisecond (more than any encoder takes); counts
// what left the pipeline. The first second, with the encoder opening, is not counted.
void sustainedRate(benchmark::State& state, Stream stream, bool flooded) {
    const StreamSize size = sizeOf(stream);
    const StreamProfile profile = profileOf(stream);
    const auto& frames = scrollingDocument(size.width, size.height);
    const std::chrono::nanoseconds interval = flooded ? 1ms : std::chrono::nanoseconds(1s) / profile.frameRate;
    const std::chrono::seconds measured = profile.frameRate < 10 ? 10s : 4s;
    Harness harness(stream);
    // Every offer is the next step of the scroll: the screen changes at every frame, whatever the rate.
    std::size_t offered = 0;
    const auto offerFor = [&](std::chrono::nanoseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        for (auto next = std::chrono::steady_clock::now(); next < end; next += interval) {
            harness.offer(frames[offered++ % frames.size()]);
            std::this_thread::sleep_until(next + interval);
        }
    };
    double framesPerSecond = 0;
    double cpuPerFrame = 0;
    for (auto _ : state) {
        offerFor(1s);
        const std::size_t before = harness.framesSent();
        const CpuMeter meter;
        offerFor(measured);
        const std::size_t after = harness.framesSent();
        framesPerSecond = double(after - before) / meter.wallSeconds();
        cpuPerFrame = after > before ? meter.cpuSeconds() / double(after - before) : 0;
    }
    state.counters["fps"] = framesPerSecond;
    state.counters["cpu_ms_per_frame"] = cpuPerFrame * 1e3;
    state.counters["profile_fps"] = profile.frameRate;
    state.SetLabel(labelOf(stream, harness.isFullColor()));
}

void latencyRun(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(300);
}

void rateRun(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

BENCHMARK_CAPTURE(pipelineLatency, H264_Automatic_1920x1080, automatic1080)->Apply(latencyRun);
BENCHMARK_CAPTURE(encoderLatency, H264_Automatic_1920x1080, automatic1080)->Apply(latencyRun);
BENCHMARK_CAPTURE(pipelineLatency, H264_Balanced_1920x1080, balanced1080)->Apply(latencyRun);
BENCHMARK_CAPTURE(encoderLatency, H264_Balanced_1920x1080, balanced1080)->Apply(latencyRun);
BENCHMARK_CAPTURE(pipelineLatency, H264_Quality_1920x1080, quality1080)->Apply(latencyRun);
BENCHMARK_CAPTURE(encoderLatency, H264_Quality_1920x1080, quality1080)->Apply(latencyRun);
BENCHMARK_CAPTURE(pipelineLatency, HEVC444_Quality_1920x1080, fullColor1080)->Apply(latencyRun);
BENCHMARK_CAPTURE(encoderLatency, HEVC444_Quality_1920x1080, fullColor1080)->Apply(latencyRun);

BENCHMARK_CAPTURE(sustainedRate, Automatic_1920x1080_AtRate, automatic1080, false)->Apply(rateRun);
BENCHMARK_CAPTURE(sustainedRate, Automatic_1920x1080_Flooded, automatic1080, true)->Apply(rateRun);
BENCHMARK_CAPTURE(sustainedRate, Balanced_1920x1080_AtRate, balanced1080, false)->Apply(rateRun);
BENCHMARK_CAPTURE(sustainedRate, Balanced_1920x1080_Flooded, balanced1080, true)->Apply(rateRun);
BENCHMARK_CAPTURE(sustainedRate, LowLatency_1920x1080_AtRate, lowLatency1080, false)->Apply(rateRun);
BENCHMARK_CAPTURE(sustainedRate, LowLatency_1920x1080_Flooded, lowLatency1080, true)->Apply(rateRun);
BENCHMARK_CAPTURE(sustainedRate, Quality_2560x1600_AtRate, quality1600, false)->Apply(rateRun);
BENCHMARK_CAPTURE(sustainedRate, Quality_2560x1600_Flooded, quality1600, true)->Apply(rateRun);
BENCHMARK_CAPTURE(sustainedRate, FullColor_2560x1600_AtRate, fullColor1600, false)->Apply(rateRun);
BENCHMARK_CAPTURE(sustainedRate, FullColor_2560x1600_Flooded, fullColor1600, true)->Apply(rateRun);
BENCHMARK_CAPTURE(sustainedRate, Thumbnail_1920x1080_AtRate, thumbnail1080, false)->Apply(rateRun);

}  // namespace
}  // namespace amberglade::bench

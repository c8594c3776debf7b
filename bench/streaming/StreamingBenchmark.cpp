// A display streamed end to end as the host streams it, on this machine: a private Xvfb whose
// screen scrolls at every frame, the host's capture grabbing it, the real encoder, the host's
// pipeline sending `videoFrame`s over QUIC on loopback to a Viewer's session in this process,
// which acknowledges every frame as it arrives. Each profile runs for a few seconds after a
// warm-up and reports:
//
//   fps                  frames that reached the Viewer per second (profile_fps: what it asks for)
//   median_ms, p99_ms    capture (the grab's timestamp, carried by the frame) to the `videoFrame`
//                        arriving at the Viewer
//   grab_*, wait_*, encode_*, send_*  the same time split: the grab and the hop to the pipeline's
//                        queue, waiting there for the encoder, encoding (conversion and scaling
//                        included), and from the encoder's output to the Viewer
//   cpu_ms_per_frame     the whole process's CPU (every thread, user and system: capture,
//                        encoder, QUIC on both ends, the drawing) per delivered frame; the X
//                        server is another process and is not counted here
//   xserver_ms_per_frame the X server's CPU per delivered frame: mostly its copies into the
//                        capture's shared memory, so it grows with every grab
//   cpu_with_xserver_ms_per_frame  the two together, what the frame cost the machine
//   cores                the process's CPU over the wall time
//   painter_ms_per_frame the drawing thread's share of cpu_ms_per_frame
//   grabs/s, grabs_per_frame  frames the capture grabbed and handed to the pipeline; above 1 a
//                        frame, grabs were thrown away
//   dropped_encoding/s, dropped_network/s  as the host's stream reports tell the Viewer
//   xserver_apart        1 when the X server ran on CPUs of its own (see below), else 0
//   encoder_alone_ms_per_frame  the anchor, measured in the same run before the stream starts:
//                        CPU per frame of the host's encoder alone, with the stream's settings,
//                        on ready frames of the stream's size (the scrolling document of the
//                        encoder benchmark), one at a time
//   x_encoder_alone_cpu  cpu_with_xserver_ms_per_frame over that anchor: what capture, scaling,
//                        the pipeline, QUIC on both ends and the X server add to the bare encode
//
// Pin it to the cores it may use, e.g. `taskset -c 3-7 streaming_benchmark`. The private Xvfb
// inherits that pinning and then competes with the host's threads for those cores, as an X server
// on a busy desktop does; AMBERGLADE_BENCH_XSERVER_CPUS=2 puts it on CPU 2 instead. The label
// says which.

#include "LoopbackStream.h"
#include "MovingContent.h"
#include "PrivateXServer.h"
#include "ProcessCpu.h"
#include "ScreenFrames.h"
#include "SerialEncoder.h"
#include "XServerPlacement.h"

#include "amberglade/desktop/DisplayInventory.h"
#include "amberglade/session/StreamAdaptation.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace amberglade::bench {

using namespace amberglade::session;

namespace {

using namespace std::chrono_literals;

constexpr auto warmUp = 3s;
constexpr auto measured = 10s;

struct Case {
    int displayWidth;
    int displayHeight;
    std::optional<QualityMode> quality;
    // None: the quality mode's profile on a 60 Hz display; otherwise the display refreshes at the
    // profile's rate, 60 Hz at least.
    std::optional<StreamProfile> profile;
    bool decodesFullColor = false;

    StreamProfile streamProfile() const {
        return profile ? *profile : StreamProfile::forQuality(*quality, 60, decodesFullColor);
    }
};

// 4K at 60 frames per second, which no quality mode asks for yet: what the frame path can hold.
constexpr StreamProfile uhd60{
    StreamKind::primary, 3840, 2160, 60, 20'000'000, StreamProfile::keyframeIntervalSeconds, false};
// 1080p asking for 240 frames a second on a screen that changes as often: more than the encoder
// takes, so it shows what the frames it cannot take cost.
constexpr StreamProfile fhd240{
    StreamKind::primary, 1920, 1080, 240, 8'000'000, StreamProfile::keyframeIntervalSeconds, false};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void reportSpread(benchmark::State& state, const std::string& name, const std::vector<double>& milliseconds) {
    state.counters[name + "median_ms"] = percentile(milliseconds, 0.5);
    state.counters[name + "p99_ms"] = percentile(milliseconds, 0.99);
}

// CPU seconds per frame of the host's encoder alone with the stream's settings, fed ready frames of
// the stream's size one at a time for about two seconds; none when it refuses a frame.
std::optional<double> encoderAloneCpuPerFrame(StreamSize size, const StreamProfile& profile) {
    const std::vector<PixelBuffer>& frames = scrollingDocument(size.width, size.height);
    SerialEncoder encoder(VideoEncoder::make(StreamPipeline::encoderSettings(size, profile)));
    if (!encoder.encode(frames[0], true)) return std::nullopt;
    const CpuMeter meter;
    std::size_t encoded = 0;
    while (encoded < 10 || (meter.wallSeconds() < 2 && encoded < 600)) {
        if (!encoder.encode(frames[(encoded + 1) % frames.size()], false)) return std::nullopt;
        ++encoded;
    }
    return meter.cpuSeconds() / double(encoded);
}

std::optional<DisplayInfo> onlyDisplay() {
    const std::vector<DisplayInfo> displays = desktop::currentDisplays();
    if (displays.empty()) return std::nullopt;
    return displays.front();
}

void streaming(benchmark::State& state, Case streamCase) {
    std::string whyNot;
    const auto server = testing::PrivateXServer::start(streamCase.displayWidth, streamCase.displayHeight, whyNot);
    if (!server) {
        state.SkipWithError(("no private X server: " + whyNot).c_str());
        return;
    }
    XServerPlacement placement;
    try {
        placement = placeXServer(server->pid());
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const std::optional<DisplayInfo> display = onlyDisplay();
    if (!display) {
        state.SkipWithError("the X server shows no display");
        return;
    }
    const StreamProfile profile = streamCase.streamProfile();
    const StreamSize size = streamSizeFitting(*display, profile);
    const std::optional<double> anchor = encoderAloneCpuPerFrame(size, profile);
    if (!anchor) {
        state.SkipWithError("the encoder alone refused a frame");
        return;
    }
    MovingContent content(streamCase.displayWidth, streamCase.displayHeight);
    // The screen changes at the rate the profile captures: every frame the capture takes differs.
    content.start(profile.frameRate);

    LoopbackStream stream;
    if (!stream.connect(whyNot)) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    StreamPipeline::Setup setup;
    setup.profile = profile;
    setup.quality = streamCase.quality;
    setup.display = *display;
    setup.viewerFrameRate = std::max(60, profile.frameRate);
    setup.topFrameRate = setup.viewerFrameRate;
    setup.decodesFullColor = streamCase.decodesFullColor;
    try {
        stream.startStreaming(setup);
    } catch (const std::exception& error) {
        state.SkipWithError(("the stream did not start: " + std::string(error.what())).c_str());
        return;
    }
    if (!stream.waitForFrames(1, 30)) {
        state.SkipWithError("no frame reached the Viewer");
        return;
    }
    std::this_thread::sleep_for(warmUp);

    for (auto _ : state) {
        const std::size_t first = stream.arrivalCount();
        const LoopbackStream::Reports reportsBefore = stream.reports();
        const std::uint64_t ticksBefore = content.ticks();
        const double painterBefore = content.cpuSeconds();
        const std::uint64_t grabsBefore = stream.grabs();
        const double serverBefore = processCpuSeconds(server->pid());
        const CpuMeter meter;
        std::this_thread::sleep_for(measured);
        const double cpu = meter.cpuSeconds();
        const double wall = meter.wallSeconds();
        const double serverCpu = processCpuSeconds(server->pid()) - serverBefore;
        const double grabbed = double(stream.grabs() - grabsBefore);
        const double painter = content.cpuSeconds() - painterBefore;
        const std::uint64_t ticks = content.ticks() - ticksBefore;
        const LoopbackStream::Reports reportsAfter = stream.reports();
        const std::vector<LoopbackStream::Arrival> all = stream.arrivals();
        const std::vector<LoopbackStream::Arrival> window(all.begin() + std::ptrdiff_t(first), all.end());
        if (window.empty()) {
            state.SkipWithError("no frame reached the Viewer while measured");
            return;
        }

        std::vector<double> latencies, grabs, waits, encodes, sends;
        double bytes = 0;
        int keyframes = 0;
        for (const auto& arrival : window) {
            latencies.push_back(double(arrival.arrivedAt - arrival.captureTime) / 1e6);
            bytes += double(arrival.bytes);
            keyframes += arrival.isKeyframe ? 1 : 0;
            const auto handedAt = stream.handedAt(arrival.captureTime);
            if (const auto times = stream.encoderTimes(arrival.captureTime); handedAt && times && times->doneAt) {
                grabs.push_back(double(*handedAt - arrival.captureTime) / 1e6);
                waits.push_back(double(times->submittedAt - *handedAt) / 1e6);
                encodes.push_back(double(*times->doneAt - times->submittedAt) / 1e6);
                sends.push_back(double(arrival.arrivedAt - *times->doneAt) / 1e6);
            }
        }
        const double frames = double(window.size());
        state.counters["fps"] = frames / wall;
        state.counters["profile_fps"] = profile.frameRate;
        state.counters["painted_fps"] = double(ticks) / wall;
        reportSpread(state, "", latencies);
        state.counters["max_ms"] = *std::max_element(latencies.begin(), latencies.end());
        reportSpread(state, "grab_", grabs);
        reportSpread(state, "wait_", waits);
        reportSpread(state, "encode_", encodes);
        reportSpread(state, "send_", sends);
        state.counters["cpu_ms_per_frame"] = cpu / frames * 1e3;
        state.counters["xserver_ms_per_frame"] = serverCpu / frames * 1e3;
        state.counters["cpu_with_xserver_ms_per_frame"] = (cpu + serverCpu) / frames * 1e3;
        state.counters["encoder_alone_ms_per_frame"] = *anchor * 1e3;
        state.counters["x_encoder_alone_cpu"] = (cpu + serverCpu) / frames / *anchor;
        state.counters["cores"] = cpu / wall;
        state.counters["grabs/s"] = grabbed / wall;
        state.counters["grabs_per_frame"] = grabbed / frames;
        state.counters["xserver_apart"] = placement.apart ? 1 : 0;
        state.counters["painter_ms_per_frame"] = painter / frames * 1e3;
        state.counters["Mbit/s"] = bytes * 8 / wall / 1e6;
        state.counters["keyframes"] = keyframes;
        state.counters["dropped_encoding/s"] =
            double(reportsAfter.droppedWhileEncoding - reportsBefore.droppedWhileEncoding) / wall;
        state.counters["dropped_network/s"] =
            double(reportsAfter.droppedForNetwork - reportsBefore.droppedForNetwork) / wall;
        state.SetIterationTime(wall);
    }
    state.SetLabel(std::string(stream.isFullColor() ? "HEVC 4:4:4 " : "H.264 ") + std::to_string(size.width) + "x" +
                   std::to_string(size.height) + "@" + std::to_string(profile.frameRate) + " from " +
                   std::to_string(streamCase.displayWidth) + "x" + std::to_string(streamCase.displayHeight) +
                   placement.note());
}

void run(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
}

BENCHMARK_CAPTURE(streaming, H264_Automatic_1920x1080_60, Case{1920, 1080, QualityMode::automatic})->Apply(run);
// The automatic mode's top rung on a 120 Hz display.
BENCHMARK_CAPTURE(streaming, H264_Automatic_1920x1080_120,
                  Case{1920, 1080, QualityMode::automatic, AutoLadder::rung(120, 0)})
    ->Apply(run);
BENCHMARK_CAPTURE(streaming, H264_1920x1080_240, Case{1920, 1080, QualityMode::quality, fhd240})->Apply(run);
BENCHMARK_CAPTURE(streaming, H264_LowLatency_1920x1080_to_720p60, Case{1920, 1080, QualityMode::lowLatency})
    ->Apply(run);
BENCHMARK_CAPTURE(streaming, H264_3840x2160_60, Case{3840, 2160, QualityMode::quality, uhd60})->Apply(run);
BENCHMARK_CAPTURE(streaming, H264_Balanced_3840x2160_to_1080p30, Case{3840, 2160, QualityMode::balanced})->Apply(run);
BENCHMARK_CAPTURE(streaming, HEVC444_Quality_1920x1080_30, Case{1920, 1080, QualityMode::quality, {}, true})
    ->Apply(run);
BENCHMARK_CAPTURE(streaming, HEVC444_Quality_2560x1600_30, Case{2560, 1600, QualityMode::quality, {}, true})
    ->Apply(run);

}  // namespace
}  // namespace amberglade::bench

// A display streamed end to end as the host streams it, on this machine: a private Xvfb whose
// screen scrolls at every frame, the host's capture grabbing it, the real encoder, the host's
// pipeline sending `videoFrame`s over QUIC on loopback to a Viewer's session in this process,
// which acknowledges every frame as it arrives.
//
// After a warm-up, each case measures in turns: the stream for a few seconds, then, with the
// drawing stopped so the stream rests, the host's encoder alone on the same content, and again.
// The turns alternate so that a machine whose speed drifts (shared cores, clocks) moves both
// alike. Before the stream starts and after it stopped, the drawing runs with nothing capturing
// the screen: what the X server spends on the drawing itself. The counters:
//
//   fps                  frames that reached the Viewer per second (profile_fps: what it asks for;
//                        painted_fps: how often the screen changed)
//   median_ms, p99_ms    capture (the grab's timestamp, carried by the frame) to the `videoFrame`
//                        arriving at the Viewer
//   grab_*, wait_*, encode_*, send_*  the same time split: the grab and the hop to the pipeline's
//                        queue, waiting there for the encoder, encoding (conversion and scaling
//                        included), and from the encoder's output to the Viewer
//   cpu_ms_per_frame     the whole process's CPU (every thread, user and system: capture, encoder,
//                        QUIC on both ends) per delivered frame, less the drawing thread's
//                        (painter_ms_per_frame); the X server is another process, counted apart
//   xserver_ms_per_frame the X server's CPU per delivered frame, less what the same drawing costs
//                        it with nothing capturing (xserver_painting_ms_per_frame, subtracted): its
//                        copies into the capture's shared memory, so it grows with every grab
//   cpu_with_xserver_ms_per_frame  the two together, what the frame cost the machine
//   cores                cpu_ms_per_frame's CPU over the wall time
//   grabs/s, grabs_per_frame  frames the capture grabbed and handed to the pipeline; above 1 a
//                        frame, grabs were thrown away
//   dropped_encoding/s, dropped_network/s  as the host's stream reports tell the Viewer
//   kbit_per_frame       the stream's mean frame size
//   xserver_apart        1 when the X server ran on CPUs of its own (see below), else 0
//   encoder_alone_*      the anchor: the host's encoder alone with the stream's settings, fed the
//                        very screens the stream shows (the same page, scrolled as far between
//                        two frames as between the stream's frames in the turn before), one at a
//                        time as fast as it takes them: its CPU per frame (_ms_per_frame), its
//                        top rate (_fps) and its mean frame size (_kbit_per_frame, which should
//                        match kbit_per_frame: same content, same settings)
//   x_encoder_alone_fps  fps over the encoder's top rate: what the frame path leaves of it (near 1
//                        when the stream is held by the encoder, as it should be at the top rate)
//   x_encoder_alone_cpu  cpu_with_xserver_ms_per_frame over the encoder's CPU per frame: what
//                        capture, scaling, the pipeline, QUIC on both ends and the X server add
//
// Pin it to the cores it may use, e.g. `taskset -c 3-7 streaming_benchmark`. The private Xvfb
// inherits that pinning and then competes with the host's threads for those cores, as an X server
// on a busy desktop does; AMBERGLADE_BENCH_XSERVER_CPUS=2 puts it on CPU 2 instead. The label
// says which.

#include "EncoderAlone.h"
#include "LoopbackStream.h"
#include "MovingContent.h"
#include "PrivateXServer.h"
#include "ProcessCpu.h"
#include "XServerPlacement.h"

#include "amberglade/desktop/DisplayInventory.h"
#include "amberglade/session/StreamAdaptation.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace amberglade::bench {

using namespace amberglade::session;

namespace {

using namespace std::chrono_literals;

constexpr auto warmUp = 3s;
constexpr int turns = 3;
constexpr auto streamTurn = 3s;
constexpr double encoderTurnSeconds = 1.5;
constexpr std::size_t encoderTurnFrames = 20;
constexpr std::size_t encoderWarmUpFrames = 10;
// For the frames in flight to finish once the drawing stopped, and for the stream to run again
// once it resumed.
constexpr auto settle = 500ms;
constexpr auto idlePaintingTurn = 2s;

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
    StreamKind::primary, 3840, 2160, 60, 20'000'000, StreamProfile::defaultKeyframeInterval, false};
// 1080p asking for 240 frames a second on a screen that changes as often: more than the encoder
// takes, so it shows the top rate and what the frames it cannot take cost.
constexpr StreamProfile fhd240{
    StreamKind::primary, 1920, 1080, 240, 8'000'000, StreamProfile::defaultKeyframeInterval, false};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::lround(fraction * double(values.size() - 1)));
    return values[std::min(index, values.size() - 1)];
}

void reportSpread(benchmark::State& state, const std::string& name, const std::vector<double>& milliseconds) {
    state.counters[name + "median_ms"] = percentile(milliseconds, 0.5);
    state.counters[name + "p99_ms"] = percentile(milliseconds, 0.99);
}

std::optional<DisplayInfo> onlyDisplay() {
    const std::vector<DisplayInfo> displays = desktop::currentDisplays();
    if (displays.empty()) return std::nullopt;
    return displays.front();
}

// What the X server spent on the drawing alone, nothing capturing the screen.
struct PaintingCost {
    double serverSeconds = 0;
    std::uint64_t ticks = 0;

    double perTick() const { return ticks == 0 ? 0 : serverSeconds / double(ticks); }
};

void paintIdle(MovingContent& content, pid_t server, int perSecond, PaintingCost& cost) {
    content.start(perSecond);
    std::this_thread::sleep_for(settle);
    const std::uint64_t ticksBefore = content.ticks();
    const double serverBefore = processCpuSeconds(server);
    std::this_thread::sleep_for(idlePaintingTurn);
    cost.serverSeconds += processCpuSeconds(server) - serverBefore;
    cost.ticks += content.ticks() - ticksBefore;
    content.stop();
}

// What the stream's turns added up to.
struct StreamTotals {
    double wall = 0;
    double cpu = 0;  // the drawing thread's left out
    double painter = 0;
    double server = 0;
    double grabs = 0;
    std::uint64_t ticks = 0;
    double bytes = 0;
    int keyframes = 0;
    std::uint64_t droppedWhileEncoding = 0;
    std::uint64_t droppedForNetwork = 0;
    std::vector<double> latencies, grabTimes, waits, encodes, sends;
    std::size_t frames() const { return latencies.size(); }
};

// One turn of the stream while the screen changes; the frames it delivered, 0 for none.
std::size_t measureStream(LoopbackStream& stream, const MovingContent& content, pid_t server, StreamTotals& totals) {
    const std::size_t first = stream.arrivalCount();
    const LoopbackStream::Reports reportsBefore = stream.reports();
    const std::uint64_t ticksBefore = content.ticks();
    const double painterBefore = content.cpuSeconds();
    const std::uint64_t grabsBefore = stream.grabs();
    const double serverBefore = processCpuSeconds(server);
    const CpuMeter meter;
    std::this_thread::sleep_for(streamTurn);
    const double cpu = meter.cpuSeconds();
    const double painter = content.cpuSeconds() - painterBefore;
    totals.wall += meter.wallSeconds();
    totals.cpu += cpu - painter;
    totals.painter += painter;
    totals.server += processCpuSeconds(server) - serverBefore;
    totals.grabs += double(stream.grabs() - grabsBefore);
    totals.ticks += content.ticks() - ticksBefore;
    const LoopbackStream::Reports reportsAfter = stream.reports();
    totals.droppedWhileEncoding += reportsAfter.droppedWhileEncoding - reportsBefore.droppedWhileEncoding;
    totals.droppedForNetwork += reportsAfter.droppedForNetwork - reportsBefore.droppedForNetwork;

    const std::vector<LoopbackStream::Arrival> all = stream.arrivals();
    for (auto arrival = all.begin() + std::ptrdiff_t(first); arrival != all.end(); ++arrival) {
        totals.latencies.push_back(double(arrival->arrivedAt - arrival->captureTime) / 1e6);
        totals.bytes += double(arrival->bytes);
        totals.keyframes += arrival->isKeyframe ? 1 : 0;
        const auto handedAt = stream.handedAt(arrival->captureTime);
        if (const auto times = stream.encoderTimes(arrival->captureTime); handedAt && times && times->doneAt) {
            totals.grabTimes.push_back(double(*handedAt - arrival->captureTime) / 1e6);
            totals.waits.push_back(double(times->submittedAt - *handedAt) / 1e6);
            totals.encodes.push_back(double(*times->doneAt - times->submittedAt) / 1e6);
            totals.sends.push_back(double(arrival->arrivedAt - *times->doneAt) / 1e6);
        }
    }
    return all.size() - first;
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
    std::optional<EncoderAlone> alone;
    try {
        alone.emplace(StreamPipeline::encoderSettings(size, profile));
    } catch (const VideoEncoderError& error) {
        state.SkipWithError(("no encoder: " + std::string(error.what())).c_str());
        return;
    }
    // The screen changes at the rate the profile captures: every frame the capture takes differs.
    MovingContent content(streamCase.displayWidth, streamCase.displayHeight);
    PaintingCost painting;
    paintIdle(content, server->pid(), profile.frameRate, painting);

    std::optional<LoopbackStream> stream(std::in_place);
    if (!stream->connect(whyNot)) {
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
    content.start(profile.frameRate);
    try {
        stream->startStreaming(setup);
    } catch (const std::exception& error) {
        state.SkipWithError(("the stream did not start: " + std::string(error.what())).c_str());
        return;
    }
    if (!stream->waitForFrames(1, 30)) {
        state.SkipWithError("no frame reached the Viewer");
        return;
    }
    std::this_thread::sleep_for(warmUp);
    const bool isFullColor = stream->isFullColor();

    double anchorTick = 0;
    const auto nextScreen = [&](double ticksPerFrame) {
        return [&content, &anchorTick, size, ticksPerFrame] {
            anchorTick += ticksPerFrame;
            return content.screenAt(std::uint64_t(std::llround(anchorTick))).withScaledSize(size);
        };
    };
    for (auto _ : state) {
        StreamTotals totals;
        for (int turn = 0; turn < turns; ++turn) {
            const std::uint64_t ticksBefore = totals.ticks;
            const std::size_t delivered = measureStream(*stream, content, server->pid(), totals);
            if (delivered == 0) {
                state.SkipWithError("no frame reached the Viewer while measured");
                return;
            }
            // The encoder alone sees the screen move as far from one frame to the next as the
            // stream's encoder just did.
            const double ticksPerFrame = double(totals.ticks - ticksBefore) / double(delivered);
            content.stop();
            std::this_thread::sleep_for(settle);
            if (turn == 0 && !alone->warmUp(nextScreen(ticksPerFrame), encoderWarmUpFrames)) {
                state.SkipWithError("the encoder alone refused a frame");
                return;
            }
            if (!alone->encodeFor(nextScreen(ticksPerFrame), encoderTurnSeconds, encoderTurnFrames)) {
                state.SkipWithError("the encoder alone refused a frame");
                return;
            }
            content.start(profile.frameRate);
            std::this_thread::sleep_for(settle);
        }
        content.stop();
        stream.reset();
        paintIdle(content, server->pid(), profile.frameRate, painting);

        const EncoderAlone::Totals& anchor = alone->totals();
        const double frames = double(totals.frames());
        const double wall = totals.wall;
        const double paintingServer = painting.perTick() * double(totals.ticks);
        const double capturing = totals.server - paintingServer;
        const double anchorCpuPerFrame = anchor.cpuSeconds / double(anchor.frames);
        const double anchorFps = double(anchor.frames) / anchor.wallSeconds;
        state.counters["fps"] = frames / wall;
        state.counters["profile_fps"] = profile.frameRate;
        state.counters["painted_fps"] = double(totals.ticks) / wall;
        reportSpread(state, "", totals.latencies);
        state.counters["max_ms"] = *std::max_element(totals.latencies.begin(), totals.latencies.end());
        reportSpread(state, "grab_", totals.grabTimes);
        reportSpread(state, "wait_", totals.waits);
        reportSpread(state, "encode_", totals.encodes);
        reportSpread(state, "send_", totals.sends);
        state.counters["cpu_ms_per_frame"] = totals.cpu / frames * 1e3;
        state.counters["painter_ms_per_frame"] = totals.painter / frames * 1e3;
        state.counters["xserver_ms_per_frame"] = capturing / frames * 1e3;
        state.counters["xserver_painting_ms_per_frame"] = paintingServer / frames * 1e3;
        state.counters["cpu_with_xserver_ms_per_frame"] = (totals.cpu + capturing) / frames * 1e3;
        state.counters["cores"] = totals.cpu / wall;
        state.counters["grabs/s"] = totals.grabs / wall;
        state.counters["grabs_per_frame"] = totals.grabs / frames;
        state.counters["kbit_per_frame"] = totals.bytes * 8 / frames / 1e3;
        state.counters["Mbit/s"] = totals.bytes * 8 / wall / 1e6;
        state.counters["keyframes"] = totals.keyframes;
        state.counters["dropped_encoding/s"] = double(totals.droppedWhileEncoding) / wall;
        state.counters["dropped_network/s"] = double(totals.droppedForNetwork) / wall;
        state.counters["xserver_apart"] = placement.apart ? 1 : 0;
        state.counters["encoder_alone_ms_per_frame"] = anchorCpuPerFrame * 1e3;
        state.counters["encoder_alone_fps"] = anchorFps;
        state.counters["encoder_alone_kbit_per_frame"] = double(anchor.bytes) * 8 / double(anchor.frames) / 1e3;
        state.counters["x_encoder_alone_fps"] = frames / wall / anchorFps;
        state.counters["x_encoder_alone_cpu"] = (totals.cpu + capturing) / frames / anchorCpuPerFrame;
        state.SetIterationTime(wall);
    }
    state.SetLabel(std::string(isFullColor ? "HEVC 4:4:4 " : "H.264 ") + std::to_string(size.width) + "x" +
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

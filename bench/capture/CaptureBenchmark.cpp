// Per-frame cost of grabbing a whole screen through shared memory, and of everything a scaled
// profile pays before the codec: the grab plus the encoder's one threaded pass that scales and
// converts to 4:2:0 planes at the stream's size (the grab itself scales nothing: it only tags the
// frame with the stream's size). Also the round trip that reads a monitor's place before every
// grab. Each figure comes with its anchor, measured in the same run just before it, as a ratio:
//
//   x_copy        wall time per frame / one plain copy of the screen's bytes (memcpy, one thread)
//   x_round_trip  wall time per read / the X server's cheapest round trip (GetInputFocus)
//
// CPU columns count every thread of the process, the X server's excepted.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PixelConverter.h"
#include "PrivateXServer.h"
#include "ProcessCpu.h"
#include "capture/MonitorArea.h"
#include "capture/MonitorGrabber.h"
#include "x11/X11Connection.h"

namespace amberglade::bench {

using namespace amberglade::desktop;

namespace {

void reportCpu(benchmark::State& state, double since) {
    state.counters["cpu_ms/frame"] =
        benchmark::Counter((processCpuSeconds() - since) * 1000 / double(state.iterations()));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wall seconds of one plain copy of a frame of this size, averaged over a quarter of a second.
double copySeconds(int width, int height) {
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    std::vector<std::uint8_t> source(bytes, 0x5a);
    std::vector<std::uint8_t> target(bytes, 0);
    std::memcpy(target.data(), source.data(), bytes);  // faults the target in
    const auto start = std::chrono::steady_clock::now();
    std::size_t copies = 0;
    while (copies < 4 || secondsSince(start) < 0.25) {
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        ++copies;
    }
    return secondsSince(start) / double(copies);
}

// One Xvfb per screen size, started on first use and kept for the whole run.
std::shared_ptr<X11Connection> screenOf(int width, int height, std::string& whyNot) {
    static std::map<std::pair<int, int>, std::unique_ptr<testing::PrivateXServer>> servers;
    auto& server = servers[{width, height}];
    if (!server) server = testing::PrivateXServer::start(width, height, whyNot);
    if (!server) return nullptr;
    return X11Connection::open(server->display());
}

// The sizes the balanced profile and the low-latency profile fit these screens to.
StreamSize scaledSizeFor(int screenWidth) {
    return screenWidth == 3840 ? StreamSize{1920, 1080} : StreamSize{1280, 720};
}

// With `converts`, each frame also goes through the encoder's pass to 4:2:0 planes at `size`.
void grab(benchmark::State& state, StreamSize size, bool converts) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    std::string whyNot;
    const auto connection = screenOf(width, height, whyNot);
    if (!connection) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    if (size.width == 0) size = StreamSize{width, height};
    MonitorGrabber grabber(connection);
    PixelConverter converter(size.width, size.height, ChromaFormat::yuv420);
    PlanarImage picture(size.width, size.height, ChromaFormat::yuv420);
    const CaptureArea screen{0, 0, width, height};
    // The first grab maps the shared memory and the first conversion prepares its context; the
    // stream pays that once.
    const std::optional<PixelBuffer> first = grabber.grab(screen, size, nullptr);
    if (!first || (converts && !converter.convert(*first, picture))) {
        state.SkipWithError("the grab gave no frame");
        return;
    }
    const double copy = copySeconds(width, height);
    const double cpuBefore = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::optional<PixelBuffer> frame = grabber.grab(screen, size, nullptr);
        if (!frame) {
            state.SkipWithError("the grab gave no frame");
            return;
        }
        if (converts) converter.convert(*frame, picture);
        benchmark::DoNotOptimize(frame->bytes());
    }
    reportCpu(state, cpuBefore);
    state.counters["x_copy"] = secondsSince(start) / double(state.iterations()) / copy;
    state.SetBytesProcessed(state.iterations() * int64_t{width} * height * 4);
    state.SetLabel(converts ? std::to_string(size.width) + "x" + std::to_string(size.height) : "");
}

// What the capture's thread pays for any profile: the frame stays at the screen's size.
void grabAtScreenSize(benchmark::State& state) { grab(state, StreamSize{}, false); }

// Everything a scaled frame costs before the codec: the grab, then the encoder's pass that scales
// and converts it.
void grabScaleAndConvert(benchmark::State& state) { grab(state, scaledSizeFor(int(state.range(0))), true); }

void copyOneFrame(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0) * state.range(1) * 4);
    std::vector<std::uint8_t> source(bytes, 0x5a);
    std::vector<std::uint8_t> target(bytes);
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    reportCpu(state, cpuBefore);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void readMonitorPlace(benchmark::State& state) {
    std::string whyNot;
    const auto connection = screenOf(1920, 1080, whyNot);
    if (!connection) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    const std::uint32_t displayID = [&] {
        const auto reply = connection->wait(xcb_randr_get_monitors_reply,
                                            xcb_randr_get_monitors(connection->raw(), connection->root(), 1));
        return displayIDOf(*xcb_randr_get_monitors_monitors_iterator(reply.get()).data);
    }();
    const double roundTrip = [&] {
        const auto start = std::chrono::steady_clock::now();
        std::size_t trips = 0;
        while (trips < 100 || secondsSince(start) < 0.25) {
            connection->wait(xcb_get_input_focus_reply, xcb_get_input_focus(connection->raw()));
            ++trips;
        }
        return secondsSince(start) / double(trips);
    }();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(monitorArea(*connection, askForMonitors(*connection), displayID));
    }
    state.counters["x_round_trip"] = secondsSince(start) / double(state.iterations()) / roundTrip;
}

BENCHMARK(grabAtScreenSize)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(grabScaleAndConvert)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(copyOneFrame)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(readMonitorPlace)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace amberglade::bench

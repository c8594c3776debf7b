// Per-frame cost of grabbing a whole screen through shared memory, at the screen's own size (the
// frame is the shared memory itself) and scaled to a stream's size, next to a plain copy of one
// frame's bytes. Also the round trip that reads a monitor's place before every grab.

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PrivateXServer.h"
#include "capture/MonitorArea.h"
#include "capture/MonitorGrabber.h"
#include "x11/X11Connection.h"

namespace amberglade::bench {

using namespace amberglade::desktop;

namespace {

// One Xvfb per screen size, started on first use and kept for the whole run.
std::shared_ptr<X11Connection> screenOf(int width, int height, std::string& whyNot) {
    static std::map<std::pair<int, int>, std::unique_ptr<testing::PrivateXServer>> servers;
    auto& server = servers[{width, height}];
    if (!server) server = testing::PrivateXServer::start(width, height, whyNot);
    if (!server) return nullptr;
    return X11Connection::open(server->display());
}

void grab(benchmark::State& state, StreamSize size) {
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
    const CaptureArea screen{0, 0, width, height};
    // The first grab maps the shared memory and prepares the scaler; the stream pays that once.
    if (!grabber.grab(screen, size, nullptr)) {
        state.SkipWithError("the grab gave no frame");
        return;
    }
    for (auto _ : state) {
        std::optional<PixelBuffer> frame = grabber.grab(screen, size, nullptr);
        if (!frame) {
            state.SkipWithError("the grab gave no frame");
            return;
        }
        benchmark::DoNotOptimize(frame->bytes());
    }
    state.SetBytesProcessed(state.iterations() * int64_t{width} * height * 4);
    state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}

void grabAtScreenSize(benchmark::State& state) { grab(state, StreamSize{}); }

// The sizes the balanced profile and the low-latency profile fit these screens to.
void grabScaled(benchmark::State& state) {
    grab(state, state.range(0) == 3840 ? StreamSize{1920, 1080} : StreamSize{1280, 720});
}

void copyOneFrame(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0) * state.range(1) * 4);
    std::vector<std::uint8_t> source(bytes, 0x5a);
    std::vector<std::uint8_t> target(bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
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
    for (auto _ : state) {
        benchmark::DoNotOptimize(monitorArea(*connection, askForMonitors(*connection), displayID));
    }
}

BENCHMARK(grabAtScreenSize)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(grabScaled)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(copyOneFrame)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(readMonitorPlace)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace amberglade::bench

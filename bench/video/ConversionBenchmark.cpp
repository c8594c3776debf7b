// Per-frame cost of the encoder's one pass from captured BGRA to its planes: scaled or not, 4:2:0
// or 4:4:4, on one thread and on the slice threads the encoder uses. Wall time per frame is what
// the encoding thread waits; the CPU column counts every thread of the process.

#include "PixelConverter.h"
#include "ProcessCpu.h"
#include "ScreenFrames.h"

#include <benchmark/benchmark.h>

namespace amberglade::bench {
namespace {

// Arguments: source width and height, target width and height, threads (0: the encoder's
// default), full chroma (1) or 4:2:0 (0).
void convert(benchmark::State& state) {
    const int sourceWidth = int(state.range(0));
    const int sourceHeight = int(state.range(1));
    const int width = int(state.range(2));
    const int height = int(state.range(3));
    const int threads = state.range(4) == 0 ? PixelConverter::defaultThreads() : int(state.range(4));
    const ChromaFormat chroma = state.range(5) != 0 ? ChromaFormat::yuv444 : ChromaFormat::yuv420;
    const auto& frames = scrollingDocument(sourceWidth, sourceHeight);
    PixelConverter converter(width, height, chroma, threads);
    PlanarImage picture(width, height, chroma);
    if (!converter.convert(frames[0], picture)) {
        state.SkipWithError("the conversion failed");
        return;
    }
    std::size_t index = 0;
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        converter.convert(frames[index++ % frames.size()], picture);
        benchmark::DoNotOptimize(picture.plane(0));
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    state.counters["cpu_ms/frame"] = benchmark::Counter(cpu * 1000 / double(state.iterations()));
    state.counters["threads"] = threads;
    state.SetLabel(std::to_string(sourceWidth) + "x" + std::to_string(sourceHeight) + "->" + std::to_string(width) +
                   "x" + std::to_string(height) + (chroma == ChromaFormat::yuv444 ? " 4:4:4" : " 4:2:0"));
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"sw", "sh", "w", "h", "threads", "444"});
    for (const int threads : {1, 2, 4}) {
        benchmark->Args({1920, 1080, 1920, 1080, threads, 0});
        benchmark->Args({1920, 1080, 1280, 720, threads, 0});
        benchmark->Args({3840, 2160, 3840, 2160, threads, 0});
        benchmark->Args({3840, 2160, 1920, 1080, threads, 0});
        benchmark->Args({2560, 1600, 2560, 1600, threads, 1});
    }
    benchmark->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}

BENCHMARK(convert)->Apply(configure);

}  // namespace
}  // namespace amberglade::bench

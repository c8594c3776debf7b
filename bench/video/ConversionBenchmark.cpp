// Per-frame cost of the encoder's one pass from captured BGRA to its planes: scaled or not, 4:2:0
// or 4:4:4, on one thread and on the slice threads the encoder uses. Wall time per frame is what
// the encoding thread waits; the CPU column counts every thread of the process. Beside the
// converter's own pass at the same size, libswscale's pass at the same size (what the converter
// did before it had its own) shows what the own pass saves.

#include "PixelConverter.h"
#include "ProcessCpu.h"
#include "ScreenFrames.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <memory>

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
        benchmark->Args({1920, 1080, 1920, 1080, threads, 1});
    }
    benchmark->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}

BENCHMARK(convert)->Apply(configure);

void keep(void*, std::uint8_t*) {}

void lend(AVFrame& frame, int plane, std::uint8_t* data, int stride, int rows) {
    frame.data[plane] = data;
    frame.linesize[plane] = stride;
    frame.buf[plane] = av_buffer_create(data, std::size_t(stride) * std::size_t(rows), keep, nullptr, 0);
}

// libswscale's pass at the same size on its slice threads, set up as the converter set it up.
// Arguments: width, height, threads, full chroma (1) or 4:2:0 (0).
void convertWithLibswscale(benchmark::State& state) {
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    const int threads = int(state.range(2));
    const bool full = state.range(3) != 0;
    const ChromaFormat chroma = full ? ChromaFormat::yuv444 : ChromaFormat::yuv420;
    const AVPixelFormat format = full ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    const auto& frames = scrollingDocument(width, height);
    PlanarImage picture(width, height, chroma);
    const std::unique_ptr<SwsContext, void (*)(SwsContext*)> context(sws_alloc_context(), sws_freeContext);
    av_opt_set_int(context.get(), "srcw", width, 0);
    av_opt_set_int(context.get(), "srch", height, 0);
    av_opt_set_int(context.get(), "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(context.get(), "dstw", width, 0);
    av_opt_set_int(context.get(), "dsth", height, 0);
    av_opt_set_int(context.get(), "dst_format", format, 0);
    av_opt_set_int(context.get(), "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(context.get(), "threads", threads, 0);
    if (sws_init_context(context.get(), nullptr, nullptr) < 0) {
        state.SkipWithError("libswscale refused the context");
        return;
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    std::size_t index = 0;
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        // Per frame, as the converter did: frames lent the caller's memory, so that libswscale
        // takes references rather than copies and allocates no picture of its own.
        AVFrame* source = av_frame_alloc();
        AVFrame* target = av_frame_alloc();
        const PixelBuffer& frame = frames[index++ % frames.size()];
        source->format = AV_PIX_FMT_BGRA;
        source->width = width;
        source->height = height;
        lend(*source, 0, frame.mutableBytes(), int(frame.bytesPerRow()), height);
        target->format = format;
        target->width = width;
        target->height = height;
        for (int plane = 0; plane < 3; ++plane) {
            lend(*target, plane, picture.plane(plane), picture.stride(plane),
                 plane > 0 && !full ? (height + 1) / 2 : height);
        }
        sws_scale_frame(context.get(), target, source);
        av_frame_free(&source);
        av_frame_free(&target);
        benchmark::DoNotOptimize(picture.plane(0));
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    state.counters["cpu_ms/frame"] = benchmark::Counter(cpu * 1000 / double(state.iterations()));
    state.counters["threads"] = threads;
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + (full ? " 4:4:4" : " 4:2:0"));
}

BENCHMARK(convertWithLibswscale)
    ->ArgNames({"w", "h", "threads", "444"})
    ->ArgsProduct({{1920}, {1080}, {1, 4}, {0, 1}})
    ->ArgsProduct({{3840}, {2160}, {1, 4}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
}  // namespace amberglade::bench

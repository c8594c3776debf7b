// Per-frame encode time of the host's encoder (conversion from BGRA, encoding, packaging, the hop
// to its thread and back) next to libx264 and libx265 fed the same frames as ready YUV, both with
// the settings the encoder chooses for the stream (veryfast, or ultrafast with CABAC and
// deblocking: "light") and with the lowest-latency preset. Time is wall time per frame;
// cpu_ms/frame counts every thread of the process (the encoders' own threads included). Quality
// per profile comes from encoder_profiles and compare_presets.sh.

#include "ProcessCpu.h"
#include "ScreenFrames.h"

#include "amberglade/video/encoder/VideoEncoder.h"

#include <benchmark/benchmark.h>
#include <x264.h>
#include <x265.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace amberglade::bench {
namespace {

// One encoding setup. bitRate is in bits per second. Only ourEncoder reads fullColor: libx264
// feeds 4:2:0 and libx265 4:4:4 whatever it says, so the registrations below must pair them with
// matching streams.
struct Stream {
    int width;
    int height;
    int frameRate;
    int bitRate;
    bool fullColor;
};

// The profiles of the stream settings: the low-latency mode (720p60), the automatic mode's top
// rung (H.264 at 60 fps), the quality mode (30 fps, 20 Mbit/s), and the quality mode in full
// colour (HEVC 4:4:4); and 4K at 60 fps, no profile's but the end-to-end benchmark's stress case.
constexpr Stream h264At720{1280, 720, 60, 4'000'000, false};
constexpr Stream h264At1080{1920, 1080, 60, 8'000'000, false};
constexpr Stream h264At1600{2560, 1600, 30, 20'000'000, false};
constexpr Stream h264At2160{3840, 2160, 60, 20'000'000, false};
constexpr Stream hevcAt1080{1920, 1080, 30, 20'000'000, true};
constexpr Stream hevcAt1600{2560, 1600, 30, 20'000'000, true};

// Turns totals into averages per iteration, which is one frame. For example, 16,667 bytes a frame,
// what 8 Mbit/s at 60 fps allows, shows as 133 kbit/frame. Callers create the meter right before
// their loop, so that making frames and opening the encoder stay out of cpu_ms/frame.
void reportBits(benchmark::State& state, double bytes, const CpuMeter& meter) {
    state.counters["kbit/frame"] = benchmark::Counter(bytes * 8 / 1000 / double(state.iterations()));
    state.counters["cpu_ms/frame"] = benchmark::Counter(meter.cpuSeconds() * 1000 / double(state.iterations()));
}

// Keeps one frame in flight: the loop hands it over, then sleeps until the callback sets `done`,
// so the wall time covers the whole round trip. The callback may run on another thread, hence the
// mutex around `bytes` and `done`.
void ourEncoder(benchmark::State& state, Stream stream) {
    const auto& frames = scrollingDocument(stream.width, stream.height);
    const auto encoder =
        VideoEncoder::make({{stream.width, stream.height}, stream.frameRate, stream.bitRate, 30.0, stream.fullColor});
    // An encoder in the other colour mode would be timed under the wrong benchmark name, so the
    // run is skipped.
    if (encoder->isFullColor() != stream.fullColor) {
        state.SkipWithError("no encoder for this colour mode");
        return;
    }
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    double bytes = 0;
    std::size_t index = 0;
    // Timestamps are in nanoseconds: at 60 fps each frame adds 16,666,666.
    std::uint64_t time = 1'000'000'000;
    const CpuMeter meter;
    for (auto _ : state) {
        done = false;
        try {
            encoder->encode(frames[index++ % frames.size()], time, false, [&](std::optional<EncodedFrame> frame) {
                std::lock_guard lock(mutex);
                bytes += frame ? double(frame->accessUnit.size()) : 0;
                done = true;
                // Notified while the mutex is held, so the waiter cannot see `done`, leave the
                // function and destroy the condition variable before this call has finished.
                finished.notify_one();
            });
        } catch (const VideoEncoderError&) {
            state.SkipWithError("the encoder refused a frame");
            return;
        }
        std::unique_lock lock(mutex);
        // The predicate also covers a callback that ran before the wait began, and spurious
        // wakeups.
        finished.wait(lock, [&] { return done; });
        time += 1'000'000'000 / std::uint64_t(stream.frameRate);
    }
    reportBits(state, bytes, meter);
}

// `threads` 0 leaves libx264 its own count (one slice thread per usable core); others show how its
// slice threads scale.
void libx264(benchmark::State& state, Stream stream, std::string preset, int threads = 0) {
    // Converted ahead of the loop, so that only encoding is timed. Google Benchmark may call this
    // function several times to settle the iteration count; the BGRA frames then come from the
    // cache.
    const std::vector<PlanarFrame> frames = planar(scrollingDocument(stream.width, stream.height), false);
    const bool light = preset == "light";
    x264_param_t param;
    // This fills the whole struct, so every other setting must come after it. "light" is no preset
    // of x264: it stands for ultrafast with CABAC and deblocking, which ultrafast turns off,
    // switched on again. zerolatency drops B-frames and lookahead, so no frames are held back to
    // be flushed after the loop.
    x264_param_default_preset(&param, light ? "ultrafast" : preset.c_str(), "zerolatency");
    if (light) {
        param.b_cabac = 1;
        param.b_deblocking_filter = 1;
    }
    param.i_log_level = X264_LOG_NONE;
    if (threads > 0) {
        param.i_threads = threads;
    }
    param.i_width = stream.width;
    param.i_height = stream.height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = static_cast<std::uint32_t>(stream.frameRate);
    param.i_fps_den = 1;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = stream.bitRate / 1000;
    param.rc.i_vbv_max_bitrate = stream.bitRate / 1000;
    // x264 counts in kbit: 8,000,000 gives a rate of 8000 and a buffer of 4000, half a second of
    // stream.
    param.rc.i_vbv_buffer_size = stream.bitRate / 2000;
    x264_t* encoder = x264_encoder_open(&param);
    double bytes = 0;
    std::size_t index = 0;
    const CpuMeter meter;
    for (auto _ : state) {
        const PlanarFrame& frame = frames[index % frames.size()];
        x264_picture_t in;
        x264_picture_t out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        for (int i = 0; i < 3; ++i) {
            // The picture only borrows the planes, which `frames` owns, so it must not go to
            // x264_picture_clean. The cast is there because the field is not const.
            in.img.plane[i] = const_cast<std::uint8_t*>(frame.planes[i].data());
            in.img.i_stride[i] = frame.strides[i];
        }
        // The timestamp keeps rising while the images repeat: the 33rd frame shows image 0 again
        // with pts 32.
        in.i_pts = std::int64_t(index++);
        x264_nal_t* nals = nullptr;
        int count = 0;
        // The return value is the total size of the frame's NAL units, so they need no adding up.
        bytes += x264_encoder_encode(encoder, &nals, &count, &in, &out);
    }
    x264_encoder_close(encoder);
    reportBits(state, bytes, meter);
}

void libx265(benchmark::State& state, Stream stream, const char* preset) {
    const std::vector<PlanarFrame> frames = planar(scrollingDocument(stream.width, stream.height), true);
    const x265_api* api = x265_api_get(8);
    x265_param* param = api->param_alloc();
    api->param_default_preset(param, preset, "zerolatency");
    param->logLevel = X265_LOG_NONE;
    param->sourceWidth = stream.width;
    param->sourceHeight = stream.height;
    param->internalCsp = X265_CSP_I444;
    param->fpsNum = static_cast<std::uint32_t>(stream.frameRate);
    param->fpsDenom = 1;
    param->rc.rateControlMode = X265_RC_ABR;
    param->rc.bitrate = stream.bitRate / 1000;
    param->rc.vbvMaxBitrate = stream.bitRate / 1000;
    param->rc.vbvBufferSize = stream.bitRate / 2000;
    // Applied last, because it checks the settings made above against the profile.
    api->param_apply_profile(param, "main444-8");
    x265_encoder* encoder = api->encoder_open(param);
    double bytes = 0;
    std::size_t index = 0;
    const CpuMeter meter;
    for (auto _ : state) {
        const PlanarFrame& frame = frames[index % frames.size()];
        x265_picture in;
        // Takes colour space and bit depth from `param`, so neither is set by hand as for x264.
        api->picture_init(param, &in);
        for (int i = 0; i < 3; ++i) {
            in.planes[i] = const_cast<std::uint8_t*>(frame.planes[i].data());
            in.stride[i] = frame.strides[i];
        }
        in.pts = std::int64_t(index++);
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        // Unlike x264, this returns no byte count, so the NAL sizes are summed below. The null
        // argument declines the reconstructed picture.
        api->encoder_encode(encoder, &nals, &count, &in, nullptr);
        for (std::uint32_t i = 0; i < count; ++i) {
            bytes += nals[i].sizeBytes;
        }
    }
    api->encoder_close(encoder);
    api->param_free(param);
    reportBits(state, bytes, meter);
}

// Encoding runs largely on other threads, so the calling thread's CPU time would miss it; real
// time is used to report and to decide when the 3 seconds are reached.
void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
}

BENCHMARK_CAPTURE(ourEncoder, H264_1280x720, h264At720)->Apply(configure);
BENCHMARK_CAPTURE(libx264, H264_1280x720_light, h264At720, "light")->Apply(configure);
BENCHMARK_CAPTURE(libx264, H264_1280x720_ultrafast, h264At720, "ultrafast")->Apply(configure);
BENCHMARK_CAPTURE(ourEncoder, H264_1920x1080, h264At1080)->Apply(configure);
BENCHMARK_CAPTURE(libx264, H264_1920x1080_veryfast, h264At1080, "veryfast")->Apply(configure);
BENCHMARK_CAPTURE(libx264, H264_1920x1080_ultrafast, h264At1080, "ultrafast")->Apply(configure);
BENCHMARK_CAPTURE(ourEncoder, H264_2560x1600, h264At1600)->Apply(configure);
BENCHMARK_CAPTURE(libx264, H264_2560x1600_light, h264At1600, "light")->Apply(configure);
BENCHMARK_CAPTURE(libx264, H264_2560x1600_veryfast, h264At1600, "veryfast")->Apply(configure);
BENCHMARK_CAPTURE(libx264, H264_2560x1600_ultrafast, h264At1600, "ultrafast")->Apply(configure);
BENCHMARK_CAPTURE(ourEncoder, H264_3840x2160_60, h264At2160)->Apply(configure);
BENCHMARK_CAPTURE(libx264, H264_3840x2160_60_veryfast, h264At2160, "veryfast")->Apply(configure);
// The trailing number fixes the thread count; the row above leaves it to libx264 and is the one to
// compare with.
BENCHMARK_CAPTURE(libx264, H264_3840x2160_60_veryfast_1thread, h264At2160, "veryfast", 1)->Apply(configure);
BENCHMARK_CAPTURE(libx264, H264_3840x2160_60_veryfast_2threads, h264At2160, "veryfast", 2)->Apply(configure);
BENCHMARK_CAPTURE(libx264, H264_3840x2160_60_veryfast_3threads, h264At2160, "veryfast", 3)->Apply(configure);
BENCHMARK_CAPTURE(libx264, H264_3840x2160_60_light, h264At2160, "light")->Apply(configure);
BENCHMARK_CAPTURE(ourEncoder, HEVC444_1920x1080, hevcAt1080)->Apply(configure);
BENCHMARK_CAPTURE(libx265, HEVC444_1920x1080_ultrafast, hevcAt1080, "ultrafast")->Apply(configure);
BENCHMARK_CAPTURE(ourEncoder, HEVC444_2560x1600, hevcAt1600)->Apply(configure);
BENCHMARK_CAPTURE(libx265, HEVC444_2560x1600_ultrafast, hevcAt1600, "ultrafast")->Apply(configure);

}  // namespace
}  // namespace amberglade::bench

// The host's encoder under each stream profile, measured the way the stream pipeline drives it.
//
//   encoder_profiles frames WIDTH HEIGHT COUNT > frames.bgra
//       Writes COUNT frames of the scrolling document (BGRA, each different from the one before)
//       for FFmpeg to encode and to judge against.
//   encoder_profiles encode WIDTH HEIGHT FPS BITRATE COUNT h264|hevc444 OUT [STEP]
//       Encodes the same COUNT frames one at a time, each waited for, and writes the stream as
//       Annex B to OUT; with STEP, only every STEP-th frame, as if the others had been dropped. Prints the CPU of the whole process (every thread) per frame and the wall
//       time per frame, from BGRA in to packaged access unit out.
//   encoder_profiles sustain WIDTH HEIGHT FPS BITRATE SECONDS h264|hevc444
//       Captures at FPS for SECONDS, the content moving with the clock (a frame taken later shows
//       a page scrolled further), and hands frames on as the pipeline does: while one frame is
//       encoding the newest capture waits and any older waiting one is dropped. Prints the frames
//       per second that came out, the drops and the encode time's median and 95th percentile.
//
// Pin it like any benchmark, e.g. `taskset -c 3-7`; bench/video/compare_presets.sh runs the
// preset comparison against the ffmpeg CLI.

#include "ScreenFrames.h"

#include "amberglade/video/encoder/VideoEncoder.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace amberglade::bench {
namespace {

using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void writeAnnexB(std::ofstream& out, const EncodedFrame& frame) {
    static const char startCode[4] = {0, 0, 0, 1};
    for (const Bytes& set : frame.parameterSets) {
        out.write(startCode, 4);
        out.write(reinterpret_cast<const char*>(set.data()), std::streamsize(set.size()));
    }
    std::size_t at = 0;
    const Bytes& unit = frame.accessUnit;
    while (at + 4 <= unit.size()) {
        const std::size_t length = std::size_t{unit[at]} << 24 | std::size_t{unit[at + 1]} << 16 |
                                   std::size_t{unit[at + 2]} << 8 | std::size_t{unit[at + 3]};
        out.write(startCode, 4);
        out.write(reinterpret_cast<const char*>(unit.data() + at + 4), std::streamsize(length));
        at += 4 + length;
    }
}

// Waits for one completion at a time, as the pipeline does.
class Waiter {
public:
    VideoEncoder::Completion completion() {
        {
            std::lock_guard lock(mutex_);
            done_ = false;
        }
        return [this](std::optional<EncodedFrame> frame) {
            std::lock_guard lock(mutex_);
            frame_ = std::move(frame);
            done_ = true;
            finished_.notify_one();
        };
    }
    std::optional<EncodedFrame> wait() {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [this] { return done_; });
        return std::move(frame_);
    }
    // True once the frame in flight has completed.
    bool isDone() {
        std::lock_guard lock(mutex_);
        return done_;
    }

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = true;
    std::optional<EncodedFrame> frame_;
};

std::shared_ptr<VideoEncoder> open(int width, int height, int fps, int bitRate, bool fullColor) {
    auto encoder = VideoEncoder::make({{width, height}, fps, bitRate, 30.0, fullColor});
    if (encoder->isFullColor() != fullColor) {
        std::fprintf(stderr, "no encoder for this colour mode\n");
        std::exit(1);
    }
    return encoder;
}

int dumpFrames(int width, int height, int count) {
    const auto& frames = scrollingDocument(width, height);
    for (int i = 0; i < count; ++i) {
        const PixelBuffer& frame = frames[std::size_t(i) % frames.size()];
        for (int y = 0; y < height; ++y) {
            std::fwrite(frame.bytes() + std::size_t(y) * frame.bytesPerRow(), 4, std::size_t(width), stdout);
        }
    }
    return 0;
}

int encode(int width, int height, int fps, int bitRate, int count, bool fullColor, const char* path, int step) {
    const auto& frames = scrollingDocument(width, height);
    const auto encoder = open(width, height, fps, bitRate, fullColor);
    std::ofstream out(path, std::ios::binary);
    Waiter waiter;
    double bytes = 0;
    int produced = 0;
    const double cpuBefore = processCpuSeconds();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const std::uint64_t time = 1'000'000'000 + std::uint64_t(i) * 1'000'000'000 / std::uint64_t(fps);
        encoder->encode(frames[std::size_t(i * step) % frames.size()], time, false, waiter.completion());
        if (const std::optional<EncodedFrame> frame = waiter.wait()) {
            writeAnnexB(out, *frame);
            bytes += double(frame->accessUnit.size());
            ++produced;
        }
    }
    const double wall = secondsSince(start);
    const double cpu = processCpuSeconds() - cpuBefore;
    std::printf("frames=%d produced=%d cpu_ms_per_frame=%.2f wall_ms_per_frame=%.2f kbit_per_frame=%.1f\n", count,
                produced, cpu * 1000 / count, wall * 1000 / count, bytes * 8 / 1000 / std::max(produced, 1));
    return 0;
}

int sustain(int width, int height, int fps, int bitRate, double seconds, bool fullColor) {
    const auto& frames = scrollingDocument(width, height);
    const auto encoder = open(width, height, fps, bitRate, fullColor);
    // A first frame outside the count, as a stream's first keyframe comes before it settles.
    Waiter waiter;
    encoder->encode(
        frames[0],
        std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count()),
        true, waiter.completion());
    waiter.wait();

    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    std::optional<std::pair<std::size_t, std::uint64_t>> waiting;  // frame index, capture time
    std::vector<double> encodeTimes;
    Clock::time_point encodeStart;
    bool encoding = false;
    int captured = 0;
    int encoded = 0;
    int dropped = 0;
    const double cpuBefore = processCpuSeconds();
    const Clock::time_point start = Clock::now();
    Clock::time_point nextCapture = start;
    auto startEncoding = [&](std::size_t index, std::uint64_t time) {
        encoding = true;
        encodeStart = Clock::now();
        encoder->encode(frames[index], time, false, waiter.completion());
    };
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        if (encoding && waiter.isDone()) {
            encoding = false;
            encodeTimes.push_back(secondsSince(encodeStart) * 1000);
            if (waiter.wait()) {
                ++encoded;
            }
            if (waiting) {
                startEncoding(waiting->first, waiting->second);
                waiting.reset();
            }
        }
        if (Clock::now() >= nextCapture) {
            // The page scrolls 4 pixels every capture interval, whether or not the frame is encoded.
            const std::size_t index = std::size_t(captured) % frames.size();
            const auto time = std::uint64_t(
                std::chrono::duration_cast<std::chrono::nanoseconds>(nextCapture.time_since_epoch()).count());
            ++captured;
            nextCapture += interval;
            if (!encoding) {
                startEncoding(index, time);
            } else {
                dropped += waiting ? 1 : 0;
                waiting = {index, time};
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double wall = secondsSince(start);
    const double cpu = processCpuSeconds() - cpuBefore;
    if (encoding) {
        waiter.wait();
    }
    std::sort(encodeTimes.begin(), encodeTimes.end());
    const auto at = [&](double share) {
        return encodeTimes.empty()
                   ? 0.0
                   : encodeTimes[std::min(encodeTimes.size() - 1, std::size_t(share * double(encodeTimes.size())))];
    };
    std::printf(
        "%dx%d %s at %d fps: sustained_fps=%.1f captured=%d dropped=%d encode_ms_median=%.1f encode_ms_p95=%.1f "
        "cpu_ms_per_encoded_frame=%.1f\n",
        width, height, fullColor ? "HEVC 4:4:4" : "H.264", fps, encoded / wall, captured, dropped, at(0.5), at(0.95),
        cpu * 1000 / std::max(encoded, 1));
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: encoder_profiles frames W H COUNT\n"
                 "       encoder_profiles encode W H FPS BITRATE COUNT h264|hevc444 OUT [STEP]\n"
                 "       encoder_profiles sustain W H FPS BITRATE SECONDS h264|hevc444\n");
    return 2;
}

}  // namespace
}  // namespace amberglade::bench

int main(int argc, char** argv) {
    using namespace amberglade::bench;
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    const auto number = [&](int i) { return std::atoi(argv[i]); };
    const auto fullColor = [&](int i) { return std::strcmp(argv[i], "hevc444") == 0; };
    if (command == "frames" && argc == 5) {
        return dumpFrames(number(2), number(3), number(4));
    }
    if (command == "encode" && (argc == 9 || argc == 10)) {
        return encode(number(2), number(3), number(4), number(5), number(6), fullColor(7), argv[8],
                      argc == 10 ? std::max(number(9), 1) : 1);
    }
    if (command == "sustain" && argc == 8) {
        return sustain(number(2), number(3), number(4), number(5), std::atof(argv[6]), fullColor(7));
    }
    return usage();
}

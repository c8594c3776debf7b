// Framing and decoding throughput, each next to a plain memcpy of the same bytes in the same
// deliveries: the ratio shows how close the codec comes to the copy limit.

#include "amberglade/protocol/MessageCodec.h"
#include "amberglade/protocol/MessageFramer.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace amberglade {
namespace {

// What one read of a QUIC stream typically hands over.
constexpr std::size_t deliverySize = 64 * 1024;

// One second of video at 60 fps, 100 KB a frame.
Bytes videoStream() {
    Bytes stream;
    // Sixty payloads of 100,000 bytes make about 6 MB. Only frame 0 is marked as a keyframe, and
    // the timestamps step by a sixtieth of a second in nanoseconds.
    for (std::uint64_t i = 0; i < 60; ++i) {
        Bytes data(100'000);
        // The cast keeps the low byte, so frame 0 begins 0, 31, 62 and frame 1 begins 1, 32, 63.
        for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>(j * 31 + i);
        const Bytes frame = MessageCodec::encode(VideoFrame{1, StreamKind::primary, i, i * 16'666'667, i == 0, data});
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// A burst of 10,000 pointer moves.
Bytes pointerStream() {
    Bytes stream;
    for (int i = 0; i < 10'000; ++i) {
        // Both coordinates stay below 1: move 1500 gives 0.5 and 100/700. The pair repeats after
        // 7,000 moves.
        const Bytes frame = MessageCodec::encode(MouseMove{{1, (i % 1000) / 1000.0, (i % 700) / 700.0}});
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// Feeds the stream to a new framer in each iteration, so no state carries over, and counts the
// messages that come out. `delivery` must not be zero, or the inner loop would never advance;
// `expected` is the count for the whole stream.
void frameAndDecode(benchmark::State& state, const Bytes& stream, std::size_t delivery, std::size_t expected) {
    for (auto _ : state) {
        MessageFramer framer;
        std::size_t messages = 0;
        for (std::size_t offset = 0; offset < stream.size(); offset += delivery) {
            // The last delivery takes what is left: 150,000 bytes in steps of 65,536 end with one
            // of 18,928.
            const std::size_t size = std::min(delivery, stream.size() - offset);
            // Deliveries ignore message boundaries. A video frame is larger than one delivery, so
            // the first append cannot complete a message and the framer has to keep the partial
            // bytes.
            const std::vector<Message> cut = framer.append(ByteView(stream).subspan(offset, size));
            messages += cut.size();
            benchmark::DoNotOptimize(cut.data());
        }
        if (messages != expected) state.SkipWithError("wrong number of messages");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * expected));
}

void copyOnly(benchmark::State& state, const Bytes& stream, std::size_t delivery) {
    // Allocated once outside the timed loop, so that only the copying is measured.
    Bytes destination(stream.size());
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < stream.size(); offset += delivery) {
            const std::size_t size = std::min(delivery, stream.size() - offset);
            std::memcpy(destination.data() + offset, stream.data() + offset, size);
        }
        benchmark::DoNotOptimize(destination.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the copies.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_VideoFrames_FrameAndDecode(benchmark::State& state) {
    static const Bytes stream = videoStream();
    // The 60 has to match the number of frames `videoStream` builds.
    frameAndDecode(state, stream, deliverySize, 60);
}

void BM_VideoFrames_Memcpy(benchmark::State& state) {
    static const Bytes stream = videoStream();
    copyOnly(state, stream, deliverySize);
}

void BM_VideoFrames_Encode(benchmark::State& state) {
    const VideoFrame frame{1, StreamKind::primary, 1, 2, false, Bytes(100'000, 0x5A)};
    for (auto _ : state) {
        const Bytes encoded = MessageCodec::encode(frame);
        benchmark::DoNotOptimize(encoded.data());
    }
    // Counts payload bytes only, whereas the decoding runs count the encoded stream with its
    // framing.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.data.size()));
}

// The whole burst arrives as one delivery.
void BM_PointerBurst_FrameAndDecode(benchmark::State& state) {
    static const Bytes stream = pointerStream();
    // With the stream's size as the delivery, the inner loop runs once and a single append returns
    // all 10,000 moves.
    frameAndDecode(state, stream, stream.size(), 10'000);
}

void BM_PointerBurst_Memcpy(benchmark::State& state) {
    static const Bytes stream = pointerStream();
    copyOnly(state, stream, stream.size());
}

BENCHMARK(BM_VideoFrames_FrameAndDecode);
BENCHMARK(BM_VideoFrames_Memcpy);
BENCHMARK(BM_VideoFrames_Encode);
BENCHMARK(BM_PointerBurst_FrameAndDecode);
BENCHMARK(BM_PointerBurst_Memcpy);

}  // namespace
}  // namespace amberglade

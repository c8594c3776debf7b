// What half-open handshakes cost the listener, and how an established connection fares while a
// flood of Initials arrives, all on loopback. The Initials are taken from real dialers and
// replayed from raw sockets that never answer.
#include "HalfOpenPeer.h"
#include "QuicLoopback.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace amberglade {

using namespace amberglade::transport;

namespace {

using namespace std::chrono_literals;
using Limits = quic::Listener::HandshakeLimits;

constexpr std::size_t unbounded = 1'000'000;

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Sends `message` on the loopback's stream, whose server end echoes it, and waits until it is back.
void roundTrip(bench::QuicLoopback& loopback, const Bytes& message) {
    const std::uint64_t expected = loopback.client().received() + message.size();
    loopback.stream().send(message);
    loopback.client().waitFor(expected);
}

// The resident memory the listener gains per unique Initial replayed at it, with no limits and
// with the default ones. Argument: the number of Initials.
void HalfOpenHandshakeMemory(benchmark::State& state, Limits limits) {
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        bench::QuicLoopback listener(true, limits);
        const auto initials = testing::captureInitials(count, listener.viewer().credentials, listener.dialQueue());
        std::vector<testing::HalfOpenPeer> peers(16);
        std::this_thread::sleep_for(200ms);
        const std::size_t before = residentBytes();
        state.ResumeTiming();
        std::size_t sent = 0;
        for (std::size_t i = 0; i < initials.size(); ++i) {
            peers[i % peers.size()].send(listener.port(), initials[i].datagram);
            sent += initials[i].datagram.size();
            if (i % 16 == 15) std::this_thread::sleep_for(1ms);
        }
        std::size_t answered = 0;
        for (auto& peer : peers) {
            peer.collect(300ms);
            answered += peer.bytesReceived();
        }
        state.PauseTiming();
        const std::size_t after = residentBytes();
        state.counters["bytesPerInitial"] =
            static_cast<double>(after > before ? after - before : 0) / static_cast<double>(count);
        state.counters["answeredPerSentByte"] = static_cast<double>(answered) / static_cast<double>(sent);
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(HalfOpenHandshakeMemory, uncapped, Limits{unbounded, unbounded, unbounded, unbounded})
    ->Arg(500)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HalfOpenHandshakeMemory, defaults, Limits{})
    ->Arg(500)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Raw peers replaying captured Initials at `rate` a second (0: none) on a thread of its own.
class InitialFlood {
public:
    InitialFlood(std::uint16_t port, std::vector<testing::CapturedInitial> initials, std::size_t rate)
        : initials_(std::move(initials)), flooding_(rate > 0), thread_([this, port, rate] { run(port, rate); }) {}
    ~InitialFlood() {
        flooding_ = false;
        thread_.join();
    }
    std::size_t sent() const { return sent_; }

private:
    void run(std::uint16_t port, std::size_t rate) {
        std::vector<testing::HalfOpenPeer> peers(16);
        constexpr std::size_t burst = 16;
        const auto spacing = std::chrono::microseconds(1'000'000 * burst / std::max<std::size_t>(rate, 1));
        auto next = std::chrono::steady_clock::now();
        for (std::size_t i = 0; flooding_; i += burst) {
            for (std::size_t j = i; j < i + burst; ++j) {
                peers[j % peers.size()].send(port, initials_[j % initials_.size()].datagram);
            }
            sent_ += burst;
            for (auto& peer : peers) peer.collect(0ms);
            next += spacing;
            std::this_thread::sleep_until(next);
        }
    }

    const std::vector<testing::CapturedInitial> initials_;
    std::atomic<bool> flooding_;
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

// A 100-byte round trip on an established connection during a flood of the given rate.
void RoundTripDuringHandshakeFlood(benchmark::State& state) {
    bench::QuicLoopback listener(true);
    InitialFlood flood(listener.port(),
                       testing::captureInitials(256, listener.viewer().credentials, listener.dialQueue()),
                       static_cast<std::size_t>(state.range(0)));
    const Bytes message(100, 0x42);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) roundTrip(listener, message);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.counters["initialsPerSecond"] = static_cast<double>(flood.sent()) / elapsed.count();
}
BENCHMARK(RoundTripDuringHandshakeFlood)->Arg(0)->Arg(3000)->Arg(8000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Throughput of one stream, 64 KiB messages echoed back, during a flood of the given rate.
void EchoThroughputDuringHandshakeFlood(benchmark::State& state) {
    bench::QuicLoopback listener(true);
    InitialFlood flood(listener.port(),
                       testing::captureInitials(256, listener.viewer().credentials, listener.dialQueue()),
                       static_cast<std::size_t>(state.range(0)));
    const Bytes message(64 * 1024, 0x5a);
    for (auto _ : state) roundTrip(listener, message);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(EchoThroughputDuringHandshakeFlood)->Arg(0)->Arg(8000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace amberglade

// One QUIC stream's throughput and a 100-byte round trip on loopback, each next to the fastest
// plain UDP the kernel offers with the same 1200-byte datagrams (sendmmsg + GSO, recvmmsg + GRO).
// CPU is the whole process's (every thread: the runtime's, the UDP receiver's, the benchmark's),
// per megabyte delivered. The ratio counters set each QUIC figure against a UDP baseline measured
// once in the same process:
//   x_udp_rate         QUIC throughput / UDP throughput            (goal >= 0.8)
//   x_udp_cpu_per_MB   QUIC CPU per MB / UDP CPU per MB            (goal <= 1.5)
//   x_udp_round_trip   QUIC round trip / UDP round trip
// The x_plain_udp_* counters do the same against UDP batched by sendmmsg/recvmmsg but without
// GSO/GRO, one datagram per message: on loopback GSO+GRO never splits a super-datagram, so the
// offloaded baseline moves 64 KB for the kernel cost of one datagram, which no per-packet
// protocol can match; the plain one shows what QUIC's own per-packet work adds.
// Run pinned, and repeated, e.g.:
//   taskset -c 4-7 build/<dir>/bench/transport/transport_benchmarks --benchmark_repetitions=5
#include "ProcessCpu.h"
#include "QuicLoopback.h"
#include "UdpBaseline.h"

#include <benchmark/benchmark.h>

namespace amberglade {

using bench::CpuMeter;
using bench::QuicLoopback;

namespace {

void reportThroughput(benchmark::State& state, const CpuMeter& meter, double bytes) {
    const bench::UdpFigures& udp = bench::udpBaseline(true);
    const bench::UdpFigures& plainUdp = bench::udpBaseline(false);
    const double megabytes = bytes / 1e6;
    const double cpuPerMegabyte = meter.cpuSeconds() / megabytes;
    const double rate = bytes / meter.wallSeconds();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["cpu_ms_per_MB"] = cpuPerMegabyte * 1e3;
    state.counters["cores"] = meter.cpuSeconds() / meter.wallSeconds();
    state.counters["x_udp_rate"] = rate / udp.bytesPerSecond;
    state.counters["x_udp_cpu_per_MB"] = cpuPerMegabyte / udp.cpuSecondsPerMegabyte;
    state.counters["x_plain_udp_rate"] = rate / plainUdp.bytesPerSecond;
    state.counters["x_plain_udp_cpu_per_MB"] = cpuPerMegabyte / plainUdp.cpuSecondsPerMegabyte;
}

// Argument: the size of each message handed to the stream.
void QuicStreamThroughput(benchmark::State& state) {
    const auto messageSize = static_cast<std::size_t>(state.range(0));
    const std::size_t messagesPerIteration = std::max<std::size_t>(16, (4 << 20) / messageSize);
    bench::udpBaseline();  // measured before the connection's threads start
    QuicLoopback loopback(false);
    const Bytes message(messageSize, 0x5a);
    std::uint64_t expected = loopback.server().received();
    const CpuMeter meter;
    for (auto _ : state) {
        for (std::size_t i = 0; i < messagesPerIteration; ++i) loopback.stream().send(message);
        expected += messageSize * messagesPerIteration;
        loopback.server().waitFor(expected);
    }
    reportThroughput(state, meter, static_cast<double>(state.iterations() * messageSize * messagesPerIteration));
}
BENCHMARK(QuicStreamThroughput)
    ->Arg(1200)
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void QuicRoundTrip100Bytes(benchmark::State& state) {
    const double udpRoundTrip = bench::udpRoundTripSeconds();
    QuicLoopback loopback(true);
    const Bytes message(bench::roundTripBytes, 0x42);
    std::uint64_t expected = loopback.client().received();
    const CpuMeter meter;
    for (auto _ : state) {
        loopback.stream().send(message);
        expected += bench::roundTripBytes;
        loopback.client().waitFor(expected);
    }
    const auto trips = static_cast<double>(state.iterations());
    state.counters["cpu_us_per_trip"] = meter.cpuSeconds() / trips * 1e6;
    state.counters["x_udp_round_trip"] = meter.wallSeconds() / trips / udpRoundTrip;
}
BENCHMARK(QuicRoundTrip100Bytes)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The baselines themselves, 4096 datagrams of 1200 bytes an iteration. Argument: GSO/GRO on (1) or off.
void UdpBatchThroughput(benchmark::State& state) {
    constexpr std::uint64_t datagramsPerIteration = 4096;
    bench::UdpBlaster blaster(state.range(0) != 0);
    blaster.transfer(datagramsPerIteration);
    const CpuMeter meter;
    for (auto _ : state) blaster.transfer(datagramsPerIteration);
    const double bytes =
        static_cast<double>(state.iterations() * datagramsPerIteration * bench::UdpBlaster::datagramSize);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["cpu_ms_per_MB"] = meter.cpuSeconds() / (bytes / 1e6) * 1e3;
    state.counters["cores"] = meter.cpuSeconds() / meter.wallSeconds();
    state.counters["gso"] = blaster.segmentationOffload() ? 1 : 0;
    state.counters["gro"] = blaster.receiveOffload() ? 1 : 0;
}
BENCHMARK(UdpBatchThroughput)->ArgName("offload")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void UdpRoundTrip100Bytes(benchmark::State& state) {
    bench::UdpEcho echo;
    const CpuMeter meter;
    for (auto _ : state) echo.roundTrip(bench::roundTripBytes);
    state.counters["cpu_us_per_trip"] = meter.cpuSeconds() / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(UdpRoundTrip100Bytes)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace amberglade

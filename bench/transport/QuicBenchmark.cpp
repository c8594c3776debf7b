// One stream's throughput and a 100-byte round trip over QUIC on loopback, next to plain UDP on
// loopback with 1200-byte datagrams.
#include "QuicLoopback.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <thread>

namespace amberglade {

using bench::QuicLoopback;

namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

constexpr std::size_t roundTripBytes = 100;

void QuicStreamThroughput(benchmark::State& state) {
    const auto messageSize = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t messagesPerIteration = 16;
    QuicLoopback loopback(false);
    const Bytes message(messageSize, 0x5a);
    std::uint64_t expected = loopback.server().received();
    for (auto _ : state) {
        for (std::size_t i = 0; i < messagesPerIteration; ++i) loopback.stream().send(message);
        expected += messageSize * messagesPerIteration;
        loopback.server().waitFor(expected);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * messageSize * messagesPerIteration));
}
BENCHMARK(QuicStreamThroughput)->Arg(1200)->Arg(64 * 1024)->Arg(256 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

void QuicRoundTrip100Bytes(benchmark::State& state) {
    QuicLoopback loopback(true);
    const Bytes message(roundTripBytes, 0x42);
    std::uint64_t expected = loopback.client().received();
    for (auto _ : state) {
        loopback.stream().send(message);
        expected += roundTripBytes;
        loopback.client().waitFor(expected);
    }
}
BENCHMARK(QuicRoundTrip100Bytes)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Two plain UDP sockets on 127.0.0.1; the receiver runs on a thread of its own.
class UdpLoopback {
public:
    explicit UdpLoopback(bool echo)
        : sender_(io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)),
          receiver_(io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this, echo] {
            std::array<std::uint8_t, 2048> buffer{};
            ip::udp::endpoint from;
            while (true) {
                boost::system::error_code error;
                const auto length = receiver_.receive_from(boost::asio::buffer(buffer), from, 0, error);
                if (error || length == 0) return;
                if (echo) receiver_.send_to(boost::asio::buffer(buffer.data(), length), from, 0, error);
                received_.fetch_add(1, std::memory_order_release);
            }
        });
    }

    ~UdpLoopback() {
        // An empty datagram tells the receiving thread to stop.
        sender_.send_to(boost::asio::buffer(&stop_, 0), receiver_.local_endpoint());
        thread_.join();
    }

    ip::udp::socket& sender() { return sender_; }
    ip::udp::endpoint destination() const { return receiver_.local_endpoint(); }
    std::uint64_t received() const { return received_.load(std::memory_order_acquire); }

private:
    boost::asio::io_context io_;
    ip::udp::socket sender_;
    ip::udp::socket receiver_;
    std::atomic<std::uint64_t> received_{0};
    std::thread thread_;
    char stop_ = 0;
};

void UdpDatagramThroughput(benchmark::State& state) {
    constexpr std::size_t datagram = 1200;
    constexpr std::uint64_t datagramsPerIteration = 4096;
    // Few enough in flight that the receiver's socket buffer never overflows.
    constexpr std::uint64_t window = 64;
    UdpLoopback loopback(false);
    const Bytes payload(datagram, 0x5a);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        const std::uint64_t target = sent + datagramsPerIteration;
        while (sent < target) {
            if (sent - loopback.received() >= window) {
                std::this_thread::yield();
                continue;
            }
            loopback.sender().send_to(boost::asio::buffer(payload), loopback.destination());
            ++sent;
        }
        while (loopback.received() < sent) std::this_thread::yield();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * datagramsPerIteration * datagram));
}
BENCHMARK(UdpDatagramThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

void UdpRoundTrip100Bytes(benchmark::State& state) {
    UdpLoopback loopback(true);
    const Bytes payload(roundTripBytes, 0x42);
    std::array<std::uint8_t, 2048> reply{};
    ip::udp::endpoint from;
    for (auto _ : state) {
        loopback.sender().send_to(boost::asio::buffer(payload), loopback.destination());
        loopback.sender().receive_from(boost::asio::buffer(reply), from);
    }
}
BENCHMARK(UdpRoundTrip100Bytes)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace amberglade

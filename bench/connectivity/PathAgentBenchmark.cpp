// 1200-byte datagram throughput and a 100-byte round trip through two path agents that found each
// other on loopback, next to the same traffic over a plain pair of UDP sockets in the same run, so
// that what the agents' queues cost reads as a ratio. Every benchmark counts what it sent, what
// arrived and what did not; the agent benchmarks also count the losses the agents reported, which
// must stay at zero while the path carries traffic.
#include "amberglade/connectivity/PathAgent.h"

#include <benchmark/benchmark.h>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace amberglade::connectivity {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t throughputBytes = 1200;
constexpr std::size_t roundTripBytes = 100;
constexpr std::uint64_t datagramsPerIteration = 1024;
// Few enough in flight that the receiver's socket buffer never overflows.
constexpr std::uint64_t window = 64;
// How long a sender waits for traffic to move before it counts what is in flight as lost.
constexpr auto lossWait = 200ms;
constexpr auto connectTimeout = 10s;

// What one benchmark sent and saw arrive; the receiving thread counts arrivals.
struct Flow {
    std::atomic<std::uint64_t> received{0};
    std::uint64_t sent = 0;
    // In flight when the window stalled for `lossWait`: no longer waited for.
    std::uint64_t givenUp = 0;

    std::uint64_t inFlight() const {
        const std::uint64_t settled = received.load(std::memory_order_acquire) + givenUp;
        return sent > settled ? sent - settled : 0;
    }
    // Waits until fewer than `limit` datagrams are in flight; gives up on them after `lossWait`
    // without movement.
    void awaitInFlightBelow(std::uint64_t limit) {
        auto deadline = std::chrono::steady_clock::now() + lossWait;
        std::uint64_t last = received.load(std::memory_order_acquire);
        while (inFlight() >= limit) {
            const std::uint64_t now = received.load(std::memory_order_acquire);
            if (now != last) {
                last = now;
                deadline = std::chrono::steady_clock::now() + lossWait;
            } else if (std::chrono::steady_clock::now() > deadline) {
                givenUp += inFlight();
                return;
            }
            std::this_thread::yield();
        }
    }
    // Sends `count` datagrams with at most `window` in flight, then waits for the last of them.
    template <class Send>
    void pump(std::uint64_t count, const Send& send) {
        for (std::uint64_t i = 0; i < count; ++i) {
            awaitInFlightBelow(window);
            send();
            ++sent;
        }
        awaitInFlightBelow(1);
    }
    // One datagram there and back.
    template <class Send>
    void roundTrip(const Send& send) {
        send();
        ++sent;
        awaitInFlightBelow(1);
    }

    void report(benchmark::State& state, std::size_t datagramBytes) const {
        const std::uint64_t arrived = received.load(std::memory_order_acquire);
        state.counters["sent"] = static_cast<double>(sent);
        state.counters["received"] = static_cast<double>(arrived);
        state.counters["lost"] = static_cast<double>(sent > arrived ? sent - arrived : 0);
        state.SetItemsProcessed(static_cast<std::int64_t>(arrived));
        state.SetBytesProcessed(static_cast<std::int64_t>(arrived * datagramBytes));
    }
};

template <class T>
T await(SerialQueue& caller, Awaitable<T> operation) {
    return boost::asio::co_spawn(caller.executor(), std::move(operation), boost::asio::use_future).get();
}

// A controlling and a controlled agent on 127.0.0.1, connected to each other, on the threaded
// shared runtime. The controlled side sends to the controlling side; with `echo`, the controlled
// side returns what it gets instead. `flow` counts what the controlling side receives.
class ConnectedAgents {
public:
    ConnectedAgents(Flow& flow, bool echo) : caller_("benchmark", Runtime::shared()) {
        PathAgent::Options options;
        options.loopbackOnly = true;
        options.families = {UdpSocket::Family::ipv4};
        options.nat64 = [](const TransportAddress&) -> std::optional<TransportAddress> { return std::nullopt; };
        controlling_ = PathAgent::make(PathAgent::Role::controlling, options, Runtime::shared());
        controlled_ = PathAgent::make(PathAgent::Role::controlled, options, Runtime::shared());
        controlling_->setDatagramHandler(
            [&flow](const Bytes&) { flow.received.fetch_add(1, std::memory_order_release); });
        controlling_->setLossHandler(
            [losses = losses_](PathAgent::Loss) { losses->fetch_add(1, std::memory_order_relaxed); });
        if (echo) {
            controlled_->setDatagramHandler([weak = std::weak_ptr(controlled_)](const Bytes& datagram) {
                if (const auto self = weak.lock()) self->send(datagram);
            });
        }
        const PathDescription controllingDescription = await(caller_, controlling_->gather(std::nullopt));
        const PathDescription controlledDescription = await(caller_, controlled_->gather(std::nullopt));
        await(caller_, controlled_->setRemote(controllingDescription));
        auto controlledConnect = boost::asio::co_spawn(
            caller_.executor(), controlled_->connect(controllingDescription, connectTimeout, std::nullopt),
            boost::asio::use_future);
        await(caller_, controlling_->connect(controlledDescription, connectTimeout, std::nullopt));
        controlledConnect.get();
    }
    ~ConnectedAgents() {
        controlling_->close();
        controlled_->close();
    }
    ConnectedAgents(const ConnectedAgents&) = delete;
    ConnectedAgents& operator=(const ConnectedAgents&) = delete;

    PathAgent& controlling() { return *controlling_; }
    PathAgent& controlled() { return *controlled_; }
    std::uint64_t losses() const { return losses_->load(std::memory_order_relaxed); }

private:
    SerialQueue caller_;
    std::shared_ptr<PathAgent> controlling_;
    std::shared_ptr<PathAgent> controlled_;
    std::shared_ptr<std::atomic<std::uint64_t>> losses_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Two UDP sockets on 127.0.0.1, each read on a thread of its own. `flow` counts what the receiver
// gets or, with `echo`, what the receiver sends back to the sender.
class SocketPair {
public:
    SocketPair(Flow& flow, bool echo) : sender_(openLoopback()), receiver_(openLoopback()) {
        receiverAddress_ = addressOf(receiver_);
        if (echo) {
            replies_ = std::thread([this, &flow] { drain(sender_, flow, false); });
            receiving_ = std::thread([this, &flow] { drain(receiver_, flow, true); });
        } else {
            receiving_ = std::thread([this, &flow] { drain(receiver_, flow, false); });
        }
    }
    ~SocketPair() {
        // Wakes the readers: a receive on a shut-down socket returns at once.
        ::shutdown(receiver_, SHUT_RDWR);
        ::shutdown(sender_, SHUT_RDWR);
        receiving_.join();
        if (replies_.joinable()) replies_.join();
        ::close(receiver_);
        ::close(sender_);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    void send(const Bytes& datagram) {
        ::sendto(sender_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&receiverAddress_),
                 sizeof receiverAddress_);
    }

private:
    static int openLoopback() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("no loopback socket");
        }
        return fd;
    }
    static sockaddr_in addressOf(int fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return address;
    }
    // Counts every datagram that `fd` receives or, with `echo`, returns it to its sender instead.
    static void drain(int fd, Flow& flow, bool echo) {
        Bytes buffer(2048);
        sockaddr_in from{};
        while (true) {
            socklen_t length = sizeof from;
            const auto count =
                ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (count <= 0) return;
            if (echo) {
                ::sendto(fd, buffer.data(), static_cast<std::size_t>(count), 0, reinterpret_cast<sockaddr*>(&from),
                         length);
            } else {
                flow.received.fetch_add(1, std::memory_order_release);
            }
        }
    }

    int sender_;
    int receiver_;
    sockaddr_in receiverAddress_{};
    std::thread receiving_;
    std::thread replies_;
};

void AgentDatagramThroughput(benchmark::State& state) {
    Flow flow;
    ConnectedAgents agents(flow, false);
    const Bytes payload(throughputBytes, 0x5a);
    for (auto _ : state) flow.pump(datagramsPerIteration, [&] { agents.controlled().send(payload); });
    flow.report(state, throughputBytes);
    state.counters["agentLosses"] = static_cast<double>(agents.losses());
}
BENCHMARK(AgentDatagramThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

void UdpDatagramThroughput(benchmark::State& state) {
    Flow flow;
    SocketPair sockets(flow, false);
    const Bytes payload(throughputBytes, 0x5a);
    for (auto _ : state) flow.pump(datagramsPerIteration, [&] { sockets.send(payload); });
    flow.report(state, throughputBytes);
}
BENCHMARK(UdpDatagramThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

void AgentRoundTrip100Bytes(benchmark::State& state) {
    Flow flow;
    ConnectedAgents agents(flow, true);
    const Bytes payload(roundTripBytes, 0x42);
    for (auto _ : state) flow.roundTrip([&] { agents.controlling().send(payload); });
    flow.report(state, roundTripBytes);
    state.counters["agentLosses"] = static_cast<double>(agents.losses());
}
BENCHMARK(AgentRoundTrip100Bytes)->UseRealTime()->Unit(benchmark::kMicrosecond);

void UdpRoundTrip100Bytes(benchmark::State& state) {
    Flow flow;
    SocketPair sockets(flow, true);
    const Bytes payload(roundTripBytes, 0x42);
    for (auto _ : state) flow.roundTrip([&] { sockets.send(payload); });
    flow.report(state, roundTripBytes);
}
BENCHMARK(UdpRoundTrip100Bytes)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace amberglade::connectivity

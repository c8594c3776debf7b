// One stream's throughput and a 100-byte round trip over QUIC on loopback, next to plain UDP on
// loopback with 1200-byte datagrams.
#include "TestCertificate.h"

#include "amberglade/core/SerialQueue.h"
#include "amberglade/transport/quic/Connection.h"
#include "amberglade/transport/quic/Listener.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace amberglade {

using namespace amberglade::transport;

namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

constexpr std::size_t roundTripBytes = 100;

// Counts what arrives on a stream and, when asked, sends every chunk straight back.
class StreamSink : public std::enable_shared_from_this<StreamSink> {
public:
    StreamSink(std::shared_ptr<quic::Stream> stream, bool echo) : stream_(std::move(stream)), echo_(echo) {}

    void start() {
        stream_->start([](const quic::Stream::Event&) {});
        receiveNext();
    }

    void waitFor(std::uint64_t total) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 30s, [&] { return received_ >= total; })) throw std::runtime_error("stalled");
    }

    std::uint64_t received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void receiveNext() {
        stream_->receive(1, 262144, [self = shared_from_this()](Bytes data, bool, const std::optional<quic::QuicError>& error) {
            if (error) return;
            {
                std::lock_guard lock(self->mutex_);
                self->received_ += data.size();
            }
            self->changed_.notify_all();
            if (self->echo_) self->stream_->send(std::move(data));
            self->receiveNext();
        });
    }

    std::shared_ptr<quic::Stream> stream_;
    const bool echo_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t received_ = 0;
};

// A connected client and server with one stream, whose server end counts (or echoes) what arrives.
class QuicLoopback {
public:
    explicit QuicLoopback(bool echo) {
        const auto host = testing::makeTestIdentity("Amberglade Host");
        const auto viewer = testing::makeTestIdentity("Viewer");

        quic::Listener::Options options;
        options.credentials = host.credentials;
        options.verifyPeer = [](ByteView) { return true; };
        listener_ = std::make_unique<quic::Listener>(std::move(options), serverQueue_);
        listener_->start([this](quic::Listener::Event event) {
            std::lock_guard lock(mutex_);
            if (auto* ready = std::get_if<quic::Listener::Ready>(&event)) port_ = ready->port;
            if (auto* connection = std::get_if<quic::Listener::NewConnection>(&event)) server_ = connection->connection;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return port_ != 0; });
        lock.unlock();

        quic::Connection::DialOptions dial;
        dial.credentials = viewer.credentials;
        client_ = quic::Connection::dial(quic::Endpoint{ip::make_address("127.0.0.1"), port_}, std::move(dial), clientQueue_);
        client_->start([this](quic::Connection::Event event) {
            std::lock_guard guard(mutex_);
            if (std::holds_alternative<quic::Connection::Ready>(event)) ready_ = true;
            changed_.notify_all();
        });
        lock.lock();
        changed_.wait(lock, [&] { return ready_ && server_; });
        lock.unlock();
        server_->start([this](quic::Connection::Event event) {
            if (auto* stream = std::get_if<quic::Connection::IncomingStream>(&event)) {
                std::lock_guard guard(mutex_);
                incoming_ = stream->stream;
                changed_.notify_all();
            }
        });

        clientQueue_.sync([&] { stream_ = client_->openStream(); });
        stream_->send(bytesOf("x"));
        lock.lock();
        changed_.wait(lock, [&] { return incoming_ != nullptr; });
        lock.unlock();
        serverSink_ = std::make_shared<StreamSink>(incoming_, echo);
        serverSink_->start();
        clientSink_ = std::make_shared<StreamSink>(stream_, false);
        clientSink_->start();
        serverSink_->waitFor(1);
        if (echo) clientSink_->waitFor(1);
    }

    ~QuicLoopback() {
        client_->cancel();
        std::this_thread::sleep_for(50ms);
        runtime_.io().stop();
    }

    quic::Stream& stream() { return *stream_; }
    StreamSink& server() { return *serverSink_; }
    StreamSink& client() { return *clientSink_; }

private:
    // The queues outlive every handle, whose release is queued on them.
    Runtime runtime_{Runtime::Options{2, nullptr}};
    SerialQueue serverQueue_{"com.brel.amberglade.bench.server", runtime_};
    SerialQueue clientQueue_{"com.brel.amberglade.bench.client", runtime_};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
    std::shared_ptr<quic::Stream> incoming_;
    std::unique_ptr<quic::Listener> listener_;
    std::shared_ptr<quic::Connection> client_;
    std::shared_ptr<quic::Connection> server_;
    std::shared_ptr<quic::Stream> stream_;
    std::shared_ptr<StreamSink> serverSink_;
    std::shared_ptr<StreamSink> clientSink_;
};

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

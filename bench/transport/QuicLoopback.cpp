#include "QuicLoopback.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace amberglade::bench {
namespace {

using namespace std::chrono_literals;
namespace quic = transport::quic;

constexpr std::size_t largestReceive = 262'144;

// The condition runs with the mutex held, so it must not lock it again. If it is still false after
// 30 seconds, this throws rather than hang the run.
void waitUntil(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 30s, condition)) throw std::runtime_error("stalled");
}

}  // namespace

StreamSink::StreamSink(std::shared_ptr<quic::Stream> stream, bool echo) : stream_(std::move(stream)), echo_(echo) {}

// Kept out of the constructor because receiveNext uses shared_from_this, which needs a shared_ptr
// to own the sink already.
void StreamSink::start() {
    stream_->start([](const quic::Stream::Event&) {});
    receiveNext();
}

void StreamSink::waitFor(std::uint64_t total) {
    waitUntil(mutex_, changed_, [&] { return received_ >= total; });
}

std::uint64_t StreamSink::received() {
    const std::lock_guard lock(mutex_);
    return received_;
}

void StreamSink::receiveNext() {
    // Each callback asks for the next chunk, and the captured self keeps the sink alive meanwhile;
    // an error ends the chain.
    stream_->receive(1, largestReceive,
                     [self = shared_from_this()](Bytes data, bool, const std::optional<quic::QuicError>& error) {
                         if (error) return;
                         {
                             const std::lock_guard lock(self->mutex_);
                             // Counted before the echo below moves the data away.
                             self->received_ += data.size();
                         }
                         self->changed_.notify_all();
                         if (self->echo_) self->stream_->send(std::move(data));
                         self->receiveNext();
                     });
}

QuicLoopback::QuicLoopback(bool echo, quic::Listener::HandshakeLimits handshakes) {
    quic::Listener::Options options;
    options.credentials = host_.credentials;
    options.verifyPeer = [](ByteView) { return true; };
    options.handshakes = handshakes;
    listener_ = std::make_unique<quic::Listener>(std::move(options), serverQueue_);
    listener_->start([this](quic::Listener::Event event) {
        const std::lock_guard lock(mutex_);
        if (auto* ready = std::get_if<quic::Listener::Ready>(&event)) port_ = ready->port;
        if (auto* connection = std::get_if<quic::Listener::NewConnection>(&event)) server_ = connection->connection;
        changed_.notify_all();
    });
    waitUntil(mutex_, changed_, [&] { return port_ != 0; });

    quic::Connection::DialOptions dial;
    dial.credentials = viewer_.credentials;
    client_ = quic::Connection::dial(quic::Endpoint{boost::asio::ip::make_address("127.0.0.1"), port_}, std::move(dial),
                                     clientQueue_);
    client_->start([this](quic::Connection::Event event) {
        const std::lock_guard lock(mutex_);
        if (std::holds_alternative<quic::Connection::Ready>(event)) ready_ = true;
        changed_.notify_all();
    });
    // The two ends finish separately, and the next step needs server_ as well as a ready client.
    waitUntil(mutex_, changed_, [&] { return ready_ && server_ != nullptr; });
    server_->start([this](quic::Connection::Event event) {
        if (auto* stream = std::get_if<quic::Connection::IncomingStream>(&event)) {
            const std::lock_guard lock(mutex_);
            incoming_ = stream->stream;
            changed_.notify_all();
        }
    });

    clientQueue_.sync([&] { stream_ = client_->openStream(); });
    if (!stream_) throw std::runtime_error("no stream");
    // In QUIC the peer learns of a stream from its first frame, so without this byte incoming_
    // would stay null and the wait would time out.
    stream_->send(bytesOf("x"));
    waitUntil(mutex_, changed_, [&] { return incoming_ != nullptr; });
    serverSink_ = std::make_shared<StreamSink>(incoming_, echo);
    serverSink_->start();
    // The client's sink doesn't echo, or the bytes would bounce between the two ends without end.
    clientSink_ = std::make_shared<StreamSink>(stream_, false);
    clientSink_->start();
    // Takes the opening byte out of the way. With echo on, both totals then stand at 1, so a first
    // 100-byte round trip waits for 101.
    serverSink_->waitFor(1);
    if (echo) clientSink_->waitFor(1);
}

QuicLoopback::~QuicLoopback() {
    // Cancelled while the io still runs, which leaves 50 ms for whatever this sets off there
    // before the stop.
    client_->cancel();
    std::this_thread::sleep_for(50ms);
    runtime_.io().stop();
}

}  // namespace amberglade::bench

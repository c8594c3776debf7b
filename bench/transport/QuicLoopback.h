#pragma once

#include "TestCertificate.h"

#include "amberglade/core/SerialQueue.h"
#include "amberglade/transport/quic/Connection.h"
#include "amberglade/transport/quic/Listener.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace amberglade::bench {

// Counts what arrives on a stream and, when asked, sends every chunk straight back. Any thread may
// wait on it; it receives on the stream's queue.
class StreamSink : public std::enable_shared_from_this<StreamSink> {
public:
    StreamSink(std::shared_ptr<transport::quic::Stream> stream, bool echo);

    void start();
    // Blocks until `total` bytes arrived in all; throws std::runtime_error after 30 s.
    void waitFor(std::uint64_t total);
    std::uint64_t received();

private:
    void receiveNext();

    std::shared_ptr<transport::quic::Stream> stream_;
    const bool echo_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t received_ = 0;
};

// A listener on 127.0.0.1 and one client connected to it with one stream, whose server end counts
// (or echoes) what arrives; the client end counts what comes back. Made and used on the
// benchmark's thread; throws std::runtime_error when the connection does not come up.
class QuicLoopback {
public:
    explicit QuicLoopback(bool echo, transport::quic::Listener::HandshakeLimits handshakes = {});
    ~QuicLoopback();

    transport::quic::Stream& stream() { return *stream_; }
    StreamSink& server() { return *serverSink_; }
    StreamSink& client() { return *clientSink_; }
    std::uint16_t port() const { return port_; }
    const testing::TestIdentity& viewer() const { return viewer_; }
    // A queue for further dialers of the benchmark's own.
    SerialQueue& dialQueue() { return dialQueue_; }

private:
    const testing::TestIdentity host_ = testing::makeTestIdentity("Amberglade Host");
    const testing::TestIdentity viewer_ = testing::makeTestIdentity("Viewer");
    // The queues outlive every handle, whose release is queued on them.
    Runtime runtime_{Runtime::Options{2, nullptr}};
    SerialQueue serverQueue_{"com.brel.amberglade.bench.server", runtime_};
    SerialQueue clientQueue_{"com.brel.amberglade.bench.client", runtime_};
    SerialQueue dialQueue_{"com.brel.amberglade.bench.dial", runtime_};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
    std::shared_ptr<transport::quic::Stream> incoming_;
    std::unique_ptr<transport::quic::Listener> listener_;
    std::shared_ptr<transport::quic::Connection> client_;
    std::shared_ptr<transport::quic::Connection> server_;
    std::shared_ptr<transport::quic::Stream> stream_;
    std::shared_ptr<StreamSink> serverSink_;
    std::shared_ptr<StreamSink> clientSink_;
};

}  // namespace amberglade::bench

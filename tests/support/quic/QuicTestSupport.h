#pragma once

#include "Eventually.h"
#include "TestCertificate.h"

#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/transport/quic/Connection.h"
#include "amberglade/transport/quic/Listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

// Deterministic bytes of a given length, different for each seed.
Bytes patternBytes(std::size_t length, std::uint32_t seed);

// Records everything a connection reports; thread-safe reads for the test thread.
class ConnectionProbe : public std::enable_shared_from_this<ConnectionProbe> {
public:
    transport::quic::Connection::Handler handler();

    bool waitReady();
    // The end event: none while the connection is running; a present optional holding none
    // means Cancelled.
    std::optional<std::optional<transport::quic::QuicError>> end() const;
    bool waitEnd();
    std::shared_ptr<transport::quic::Stream> waitIncomingStream();
    std::size_t incomingCount() const;
    bool isReady() const;

private:
    mutable std::mutex mutex_;
    bool ready_ = false;
    std::optional<std::optional<transport::quic::QuicError>> end_;
    std::deque<std::shared_ptr<transport::quic::Stream>> incoming_;
    std::size_t incomingCount_ = 0;
};

// Starts a stream and reads it to its end, keeping every byte.
class StreamReader : public std::enable_shared_from_this<StreamReader> {
public:
    static std::shared_ptr<StreamReader> attach(std::shared_ptr<transport::quic::Stream> stream,
                                                bool startReading = true);
    void startReading();

    Bytes bytes() const;
    std::size_t size() const;
    bool waitForSize(std::size_t size, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const;
    bool isFinished() const;
    bool waitFinished() const;
    bool isComplete() const;
    std::optional<transport::quic::QuicError> error() const;
    const std::shared_ptr<transport::quic::Stream>& stream() const { return stream_; }

private:
    explicit StreamReader(std::shared_ptr<transport::quic::Stream> stream) : stream_(std::move(stream)) {}
    void receiveNext();

    std::shared_ptr<transport::quic::Stream> stream_;
    mutable std::mutex mutex_;
    Bytes bytes_;
    bool finished_ = false;
    bool complete_ = false;
    std::optional<transport::quic::QuicError> error_;
};

// Counts completions of sends and remembers their order and errors.
class SendLog {
public:
    transport::quic::Stream::SendCompletion completion(int tag);
    std::vector<int> order() const;
    std::vector<std::optional<transport::quic::QuicError>> errors() const;
    std::size_t count() const;

private:
    mutable std::mutex mutex_;
    std::vector<int> order_;
    std::vector<std::optional<transport::quic::QuicError>> errors_;
};

// A listener on a free port of the dual-stack wildcard with the given verifier, plus what it hands out.
class TestServer {
public:
    TestServer(SerialQueue& queue, const TestIdentity& identity, transport::quic::PeerVerifier verifyPeer,
               transport::quic::TransportOptions transport = {},
               transport::quic::Listener::HandshakeLimits handshakes = {});
    ~TestServer();

    std::uint16_t port() const { return port_; }
    // Waits for the next connection, starts it with a fresh probe.
    std::shared_ptr<transport::quic::Connection> waitConnection(
        std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
    const std::shared_ptr<ConnectionProbe>& probe() const { return lastProbe_; }
    std::size_t connectionCount() const;
    transport::quic::Listener& listener() { return *listener_; }

private:
    std::unique_ptr<transport::quic::Listener> listener_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<transport::quic::Connection>> connections_;
    std::size_t connectionCount_ = 0;
    std::uint16_t port_ = 0;
    std::shared_ptr<ConnectionProbe> lastProbe_;
};

// Opens a stream on `connection` from its own queue.
std::shared_ptr<transport::quic::Stream> openStream(const std::shared_ptr<transport::quic::Connection>& connection);

// Dial options that present `identity` and accept exactly the certificate `pinned`.
transport::quic::Connection::DialOptions pinnedDial(const TestIdentity& identity, const Bytes& pinned);

// Both ends of one established connection, each started with a probe.
struct ConnectedPair {
    std::shared_ptr<transport::quic::Connection> client;
    std::shared_ptr<ConnectionProbe> clientProbe;
    std::shared_ptr<transport::quic::Connection> server;
    std::shared_ptr<ConnectionProbe> serverProbe;
};

// Two queues on a runtime of their own, and two identities: the host's and a Viewer's.
class QuicTest : public ::testing::Test {
protected:
    // Lets closes and their packets settle, then stops the runtime so no work outlives the queues.
    void TearDown() override;

    // Dials `server` at `remote` (by default its loopback port) and waits until both ends are ready.
    ConnectedPair connect(TestServer& server, std::optional<transport::quic::Endpoint> remote = std::nullopt);

    static const TestIdentity& hostIdentity();
    static const TestIdentity& viewerIdentity();

    Runtime runtime{Runtime::Options{2, nullptr}};
    SerialQueue serverQueue{"com.brel.amberglade.test.server", runtime};
    SerialQueue clientQueue{"com.brel.amberglade.test.client", runtime};
};

}  // namespace amberglade::testing

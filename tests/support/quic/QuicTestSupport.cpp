/*
 * Runs real QUIC listeners and connections for tests and turns their callbacks into state the test
 * thread can wait for. Handlers store events under a mutex; the test thread reads copies under the
 * same mutex, by polling or through a condition variable. A server queues new connections
 * unstarted until a test takes one, and only then is the connection started with a probe. Reading
 * a stream is a chain in which each receive asks for the next until the stream completes or fails.
 */
#include "QuicTestSupport.h"

#include <boost/asio/ip/address.hpp>

#include <stdexcept>
#include <thread>

namespace amberglade::testing {

using namespace amberglade::transport;

Bytes patternBytes(std::size_t length, std::uint32_t seed) {
    Bytes bytes(length);
    // The multiplier is odd, so distinct seeds give distinct starting states modulo 2^32.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte, as the low bits of such a generator repeat after short cycles. With
        // seed 0 the state goes from 1 to 1015568748, whose top byte is 60.
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

quic::Connection::Handler ConnectionProbe::handler() {
    // The handler holds the probe by shared pointer, so events may still arrive after the test has
    // dropped its own.
    return [self = shared_from_this()](quic::Connection::Event event) {
        std::lock_guard lock(self->mutex_);
        if (std::holds_alternative<quic::Connection::Ready>(event)) {
            self->ready_ = true;
        } else if (auto* failed = std::get_if<quic::Connection::Failed>(&event)) {
            self->end_ = std::optional<quic::QuicError>(failed->error);
        } else if (std::holds_alternative<quic::Connection::Cancelled>(event)) {
            // Assigns an empty inner optional, which leaves the outer one present. Assigning
            // std::nullopt would clear the outer one and look like a connection still running.
            self->end_ = std::optional<quic::QuicError>();
        } else if (auto* incoming = std::get_if<quic::Connection::IncomingStream>(&event)) {
            self->incoming_.push_back(incoming->stream);
            ++self->incomingCount_;
        }
    };
}

bool ConnectionProbe::waitReady() {
    // Also stops waiting at an end event, so a failed handshake is reported without sitting out
    // the timeout. The second isReady() tells the two outcomes apart; ready_ is never reset, so a
    // connection that was ready and then closed still gives true.
    return eventually([this] { return isReady() || end().has_value(); }) && isReady();
}

bool ConnectionProbe::isReady() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

std::optional<std::optional<quic::QuicError>> ConnectionProbe::end() const {
    std::lock_guard lock(mutex_);
    return end_;
}

bool ConnectionProbe::waitEnd() {
    return eventually([this] { return end().has_value(); });
}

std::shared_ptr<quic::Stream> ConnectionProbe::waitIncomingStream() {
    std::shared_ptr<quic::Stream> stream;
    // The condition itself takes the stream: it pops one entry just when it returns true, which
    // ends the polling. On timeout the result stays null. incomingCount_ is not lowered, so it
    // counts streams already taken too.
    eventually([&] {
        std::lock_guard lock(mutex_);
        if (incoming_.empty()) return false;
        stream = incoming_.front();
        incoming_.pop_front();
        return true;
    });
    return stream;
}

std::size_t ConnectionProbe::incomingCount() const {
    std::lock_guard lock(mutex_);
    return incomingCount_;
}

std::shared_ptr<StreamReader> StreamReader::attach(std::shared_ptr<quic::Stream> stream, bool startReading) {
    // The constructor is private, so std::make_shared cannot reach it. The shared pointer must
    // exist before receiveNext(), which calls shared_from_this().
    auto reader = std::shared_ptr<StreamReader>(new StreamReader(std::move(stream)));
    reader->stream_->start([](const quic::Stream::Event&) {});
    if (startReading) reader->receiveNext();
    return reader;
}

// For a reader attached with startReading false; call it once, since a second call would start a
// second chain of receives appending to the same bytes.
void StreamReader::startReading() { receiveNext(); }

void StreamReader::receiveNext() {
    // A weak pointer, so a pending receive does not keep the reader alive; once the reader is gone
    // the callback returns and the chain stops.
    std::weak_ptr<StreamReader> weak = shared_from_this();
    stream_->receive(1, 262144, [weak](Bytes data, bool isComplete, const std::optional<quic::QuicError>& error) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            // Data is appended before the flags are looked at, under one lock, so whoever sees
            // finished_ also sees the last bytes, even when they came with an error.
            self->bytes_.insert(self->bytes_.end(), data.begin(), data.end());
            if (isComplete || error) {
                self->finished_ = true;
                self->complete_ = isComplete;
                self->error_ = error;
                return;
            }
        }
        // Runs after the inner block has released the mutex. Were the callback called directly
        // from receive(), it would otherwise lock a mutex its own thread holds.
        self->receiveNext();
    });
}

Bytes StreamReader::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t StreamReader::size() const {
    std::lock_guard lock(mutex_);
    return bytes_.size();
}

bool StreamReader::waitForSize(std::size_t size, std::chrono::milliseconds timeout) const {
    return eventually([&] { return this->size() >= size; }, timeout);
}

bool StreamReader::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool StreamReader::waitFinished() const {
    // Finished covers failure as well as a clean end; isComplete() and error() tell which it was.
    return eventually([this] { return isFinished(); });
}

bool StreamReader::isComplete() const {
    std::lock_guard lock(mutex_);
    return complete_;
}

std::optional<quic::QuicError> StreamReader::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

quic::Stream::SendCompletion SendLog::completion(int tag) {
    // Captures the log by plain pointer, so the log must outlive every send given this completion.
    // Both vectors grow under one lock, so errors()[i] belongs to the send whose tag is
    // order()[i].
    return [this, tag](const std::optional<quic::QuicError>& error) {
        std::lock_guard lock(mutex_);
        order_.push_back(tag);
        errors_.push_back(error);
    };
}

std::vector<int> SendLog::order() const {
    std::lock_guard lock(mutex_);
    return order_;
}

std::vector<std::optional<quic::QuicError>> SendLog::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

std::size_t SendLog::count() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

TestServer::TestServer(SerialQueue& queue, const TestIdentity& identity, quic::PeerVerifier verifyPeer,
                       quic::TransportOptions transport, quic::Listener::HandshakeLimits handshakes) {
    quic::Listener::Options options;
    options.credentials = identity.credentials;
    options.verifyPeer = std::move(verifyPeer);
    options.transport = std::move(transport);
    options.handshakes = handshakes;
    listener_ = std::make_unique<quic::Listener>(std::move(options), queue);
    // The handler runs on the queue while this thread waits below; the lock makes port_ and the
    // connection list visible across the two. Port 0 stands for not ready yet.
    listener_->start([this](quic::Listener::Event event) {
        std::lock_guard lock(mutex_);
        if (auto* ready = std::get_if<quic::Listener::Ready>(&event)) port_ = ready->port;
        if (auto* connection = std::get_if<quic::Listener::NewConnection>(&event)) {
            connections_.push_back(connection->connection);
            ++connectionCount_;
        }
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return port_ != 0; })) {
        throw std::runtime_error("listener did not become ready");
    }
}

// listener_ is the first member declared and would be destroyed last, after the mutex, condition
// variable and deque its handler uses. Resetting it here ends it while they still exist.
TestServer::~TestServer() { listener_.reset(); }

std::shared_ptr<quic::Connection> TestServer::waitConnection(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return !connections_.empty(); })) return nullptr;
    auto connection = connections_.front();
    connections_.pop_front();
    // The lock guards only the deque and is released before the connection starts. lastProbe_ is
    // replaced at each call, so fetch probe() before waiting for another connection.
    lock.unlock();
    lastProbe_ = std::make_shared<ConnectionProbe>();
    connection->start(lastProbe_->handler());
    return connection;
}

std::size_t TestServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connectionCount_;
}

std::shared_ptr<quic::Stream> openStream(const std::shared_ptr<quic::Connection>& connection) {
    std::shared_ptr<quic::Stream> stream;
    // sync waits for the block, so capturing the local by reference is sound and the result is set
    // on return.
    connection->queue().sync([&] { stream = connection->openStream(); });
    return stream;
}

quic::Connection::DialOptions pinnedDial(const TestIdentity& identity, const Bytes& pinned) {
    quic::Connection::DialOptions options;
    options.credentials = identity.credentials;
    // Compares the whole leaf certificate byte for byte. The pinned bytes are copied into the
    // closure, as verification happens after this function has returned.
    options.verifyPeer = [pinned](ByteView leaf) { return Bytes(leaf.begin(), leaf.end()) == pinned; };
    return options;
}

ConnectedPair QuicTest::connect(TestServer& server, std::optional<quic::Endpoint> remote) {
    ConnectedPair pair;
    const auto destination = remote.value_or(quic::Endpoint{boost::asio::ip::make_address("127.0.0.1"), server.port()});
    // The pin is hostIdentity()'s certificate, so the server passed in must have been made with
    // that identity or the handshake is refused.
    pair.client =
        quic::Connection::dial(destination, pinnedDial(viewerIdentity(), hostIdentity().certificateDer), clientQueue);
    pair.clientProbe = std::make_shared<ConnectionProbe>();
    pair.client->start(pair.clientProbe->handler());
    EXPECT_TRUE(pair.clientProbe->waitReady());
    // Takes the oldest connection not yet taken. An earlier one left waiting in the server would
    // be paired with this client by mistake, so take those first.
    pair.server = server.waitConnection();
    EXPECT_NE(pair.server, nullptr);
    if (pair.server) {
        pair.serverProbe = server.probe();
        EXPECT_TRUE(pair.serverProbe->waitReady());
    }
    return pair;
}

void QuicTest::TearDown() {
    // Each empty block waits for the work queued before it, which needs the runtime still running;
    // stop() therefore comes last.
    serverQueue.sync([] {});
    clientQueue.sync([] {});
    runtime.io().stop();
}

const TestIdentity& QuicTest::hostIdentity() {
    static const TestIdentity identity = makeTestIdentity("Amberglade Host");
    return identity;
}

const TestIdentity& QuicTest::viewerIdentity() {
    static const TestIdentity identity = makeTestIdentity("Viewer");
    return identity;
}

}  // namespace amberglade::testing

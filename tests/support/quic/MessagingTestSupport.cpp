/*
 * Sets up tests that talk over message sessions or raw QUIC connections on loopback. The fixture's
 * listener has to be started before anything dials, because that step fills in the port both
 * dialling helpers use. Events arrive through handlers and are kept in recorders, which the test
 * thread polls or waits on. Host sessions are then taken from the listener's recorded events one
 * after another, so a test gets them in the order they were reported.
 */
#include "MessagingTestSupport.h"

#include "amberglade/identity/P256PrivateKey.h"
#include "amberglade/protocol/MessageFramer.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace amberglade::testing {

using identity::DeviceIdentity;
using identity::P256PrivateKey;
using namespace amberglade::transport;

std::vector<Message> messagesOf(const SessionEvents& events) {
    std::vector<Message> messages;
    for (const auto& arrived : events.all<MessageSession::Message>()) messages.push_back(arrived.message);
    return messages;
}

bool waitMessages(const SessionEvents& events, std::size_t count) {
    // Copies the messages out again at each look, which suits small test messages; the count
    // includes those that arrived before the call.
    return eventually([&] { return messagesOf(events).size() >= count; });
}

const std::string& privateSystemBusSocket() {
    static const std::string path = [] {
        // The process id in the folder name keeps test processes running side by side apart. As
        // the initializer of a static, this block sets the variable once, at the first call.
        const auto folder = std::filesystem::temp_directory_path() / ("amberglade-bus-" + std::to_string(getpid()));
        std::string socket = (folder / "bus").string();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        return socket;
    }();
    return path;
}

void MessagingTest::SetUp() {
    // Comes first, so that the address is in the environment before the test body can open the
    // system bus.
    privateSystemBusSocket();
    Log::startRecording();
}

void MessagingTest::TearDown() {
    if (listener) listener->cancel();
    // An empty block passed to sync returns once the queue has reached it, so work queued earlier
    // has had its turn. Both queues need the runtime for that, hence the stop comes after.
    serverQueue.sync([] {});
    clientQueue.sync([] {});
    runtime.io().stop();
    Log::stopRecording();
}

const DeviceIdentity& MessagingTest::hostIdentity() {
    // One key for the whole process: the listener presents this identity and dialViewer pins its
    // hash, so both must see the same object.
    static const DeviceIdentity identity(P256PrivateKey::generateCompactRepresentable(), "Amberglade Host");
    return identity;
}

const DeviceIdentity& MessagingTest::viewerIdentity() {
    static const DeviceIdentity identity(P256PrivateKey::generateCompactRepresentable(), "Viewer");
    return identity;
}

void MessagingTest::startListener() {
    listener = MessageListener::make(std::nullopt, hostIdentity(), std::nullopt, MessageSession::defaultServiceClass,
                                     serverQueue);
    listener->start(listenerEvents->handler());
    ASSERT_TRUE(listenerEvents->waitFor<MessageListener::Ready>());
    // The port is known only from the Ready event, so reading it earlier would leave port at 0.
    port = listenerEvents->all<MessageListener::Ready>().front().port;
    ASSERT_NE(port, 0);
}

RecordedSession MessagingTest::nextHostSession(bool start) {
    RecordedSession recorded{nullptr, std::make_shared<SessionEvents>()};
    // The recorder keeps sessions already taken, so the wait is for one more than that. After two
    // were taken it waits for a third event and reads index 2. On timeout the returned session is
    // null and the counter stays, so a later call can still get that session.
    if (!listenerEvents->waitFor<MessageListener::Session>(sessionsTaken_ + 1)) return recorded;
    recorded.session = listenerEvents->all<MessageListener::Session>()[sessionsTaken_++].session;
    if (start) recorded.session->start(recorded.events->handler());
    return recorded;
}

RecordedSession MessagingTest::dialViewer() {
    RecordedSession recorded{nullptr, std::make_shared<SessionEvents>()};
    const auto address = boost::asio::ip::make_address("127.0.0.1");
    recorded.session = MessageSession::dial(quic::Endpoint{address, port}, viewerIdentity(),
                                            std::set<Bytes>{hostIdentity().publicKeyHash()},
                                            MessageSession::defaultServiceClass, false, clientQueue);
    recorded.session->start(recorded.events->handler());
    return recorded;
}

std::pair<std::shared_ptr<quic::Connection>, std::shared_ptr<ConnectionProbe>> MessagingTest::dialRaw() {
    quic::Connection::DialOptions options;
    options.credentials =
        quic::TlsCredentials{viewerIdentity().certificate().pem(), viewerIdentity().identity().privateKeyPem()};
    options.transport.maxUdpPayloadSize = std::nullopt;
    auto connection = quic::Connection::dial(quic::Endpoint{boost::asio::ip::make_address("127.0.0.1"), port},
                                             std::move(options), clientQueue);
    auto probe = std::make_shared<ConnectionProbe>();
    connection->start(probe->handler());
    // EXPECT rather than ASSERT, since ASSERT can only return from a void function. After a
    // failure the caller still gets the pair and can ask the probe how the connection ended.
    EXPECT_TRUE(probe->waitReady());
    return {connection, probe};
}

std::shared_ptr<StreamReader> MessagingTest::openRawStream(const std::shared_ptr<quic::Connection>& connection) {
    auto stream = openStream(connection);
    return stream ? StreamReader::attach(std::move(stream)) : nullptr;
}

std::vector<Message> framedMessages(const StreamReader& reader) {
    // A new framer for each call, because reader.bytes() returns everything from the stream's
    // start; a kept framer would be given the same bytes twice.
    MessageFramer framer;
    return framer.append(reader.bytes());
}

}  // namespace amberglade::testing

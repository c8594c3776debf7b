/*
 * Runs QUIC connections over loopback, some of them through a relay that loses and delays
 * datagrams, and compares the bytes that arrive with the bytes that were queued. The other concern
 * is cancelAfterDelivery: data sent before it still has to arrive, its time limit has to end a
 * connection whose peer does not read, and a send made after it has to fail. Expected contents are
 * recorded while the messages are being queued, so the checks need no knowledge of how the
 * transport cuts them up. Ends are read from connection probes, after waiting for them.
 */
#include "LossyRelay.h"
#include "QuicTestSupport.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>

namespace amberglade::testing {

using namespace amberglade::transport;

namespace {

using quic::QuicError;
using namespace std::chrono_literals;

// Gives a test its own server, which stays up until the test body is done.
class QuicDeliveryTest : public QuicTest {
protected:
    // The client dials this address in place of the server's, so its datagrams pass through the
    // relay, which was given the server's port.
    quic::Endpoint relayed(const LossyRelay& relay) {
        return {boost::asio::ip::make_address("127.0.0.1"), relay.port()};
    }

    // The hook returns true for any client certificate, so no connection here is refused on
    // account of it.
    TestServer server{serverQueue, hostIdentity(), [](ByteView) { return true; }};
};

// Queues `count` messages of sizes between 1 and `largest` bytes and returns the bytes the peer must see.
Bytes queueMessages(quic::Stream& stream, int count, std::size_t largest, std::uint32_t seed) {
    Bytes expected;
    for (int i = 0; i < count; ++i) {
        // The remainder plus one keeps lengths within 1 to `largest`, so no message is empty. With
        // seed 1 and `largest` 12000, message 0 has 1 + 1 = 2 bytes, and message 1 has 1 +
        // 2654435762 % 12000 = 11763.
        const std::size_t length = 1 + (static_cast<std::size_t>(i) * 2654435761u + seed) % largest;
        Bytes message = patternBytes(length, seed + static_cast<std::uint32_t>(i));
        // Copied before the send, which takes the message's contents away.
        expected.insert(expected.end(), message.begin(), message.end());
        stream.send(std::move(message));
    }
    return expected;
}

TEST_F(QuicDeliveryTest, MessagesSurviveLossDelayAndReordering) {
    LossyRelay relay(server.port(), LossyRelay::Settings{0.05, 20ms, 10ms, 7});
    auto pair = connect(server, relayed(relay));
    ASSERT_NE(pair.server, nullptr);

    auto up1 = openStream(pair.client);
    auto up2 = openStream(pair.client);
    const Bytes expectedUp1 = queueMessages(*up1, 120, 12000, 1);
    const Bytes expectedUp2 = queueMessages(*up2, 120, 3000, 2);
    auto down = openStream(pair.server);
    const Bytes expectedDown = queueMessages(*down, 120, 8000, 3);

    std::vector<std::shared_ptr<StreamReader>> atServer;
    for (int i = 0; i < 2; ++i) {
        auto incoming = pair.serverProbe->waitIncomingStream();
        ASSERT_NE(incoming, nullptr);
        atServer.push_back(StreamReader::attach(incoming));
    }
    auto incoming = pair.clientProbe->waitIncomingStream();
    ASSERT_NE(incoming, nullptr);
    auto atClient = StreamReader::attach(incoming);

    const auto wait = std::chrono::milliseconds(90000);
    // The 90 seconds are a ceiling for a slow machine, not a delay: the wait ends once the bytes
    // are there.
    ASSERT_TRUE(atClient->waitForSize(expectedDown.size(), wait));
    EXPECT_TRUE(atClient->bytes() == expectedDown);
    for (auto& reader : atServer) {
        const std::size_t expectedSize = reader->size() > 0 && reader->bytes().front() == expectedUp1.front()
                                             ? expectedUp1.size()
                                             : expectedUp2.size();
        ASSERT_TRUE(reader->waitForSize(expectedSize, wait));
    }
    std::vector<Bytes> received{atServer[0]->bytes(), atServer[1]->bytes()};
    // The first packets of the two streams may overtake one another or be lost, so the server may
    // see either stream first and both pairings are right.
    EXPECT_TRUE((received == std::vector<Bytes>{expectedUp1, expectedUp2}) ||
                (received == std::vector<Bytes>{expectedUp2, expectedUp1}));
    // Without a single dropped datagram the test would pass and prove nothing about loss.
    EXPECT_GT(relay.dropped(), 0u);
}

TEST_F(QuicDeliveryTest, CloseAfterDeliveryLetsTheLastMessageArrive) {
    LossyRelay relay(server.port(), LossyRelay::Settings{0.05, 20ms, 10ms, 11});
    auto pair = connect(server, relayed(relay));
    ASSERT_NE(pair.server, nullptr);

    auto stream = openStream(pair.server);
    const Bytes last = patternBytes(200000, 99);
    stream->send(last);
    // Asked for straight after the send, before the client has attached a reader, so the close has
    // to hold back until the 200000 bytes are through. The 10 seconds limit how long it may do so.
    pair.server->cancelAfterDelivery(10s);

    auto incoming = pair.clientProbe->waitIncomingStream();
    ASSERT_NE(incoming, nullptr);
    auto reader = StreamReader::attach(incoming);
    ASSERT_TRUE(reader->waitForSize(last.size(), 30000ms));
    EXPECT_TRUE(reader->bytes() == last);
    // A lost close would leave the client to its idle timeout, which is not what this test is about.
    relay.setLossRate(0);
    ASSERT_TRUE(pair.clientProbe->waitEnd());
    // end() has two layers: the outer optional is set once the connection has ended, the inner one
    // holds an error if there was one. Wait for the end before dereferencing the outer layer.
    ASSERT_TRUE(pair.clientProbe->end()->has_value());
    EXPECT_EQ((*pair.clientProbe->end())->kind, QuicError::Kind::closedByPeer);
    ASSERT_TRUE(pair.serverProbe->waitEnd());
    // The side that asked for the close ends without an error, unlike its peer.
    EXPECT_FALSE(pair.serverProbe->end()->has_value());
}

TEST_F(QuicDeliveryTest, CloseAfterDeliveryGivesUpAtItsLimit) {
    auto pair = connect(server);
    auto stream = openStream(pair.server);
    // The client never reads, so flow control keeps most of this from ever being acknowledged.
    stream->send(patternBytes(4 * 1024 * 1024, 5));
    // Taken after the send, so the measured time covers the close and not the making of 4 MiB of
    // data.
    const auto asked = std::chrono::steady_clock::now();
    pair.server->cancelAfterDelivery(300ms);
    ASSERT_TRUE(pair.serverProbe->waitEnd());
    const auto took = std::chrono::steady_clock::now() - asked;
    // The lower bound shows that the close did wait for its 300 ms, with 50 ms of tolerance. The
    // upper one leaves a busy machine room, yet still fails if the limit is ignored.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(pair.serverProbe->end()->has_value());
    ASSERT_TRUE(pair.clientProbe->waitEnd());
    EXPECT_EQ((*pair.clientProbe->end())->kind, QuicError::Kind::closedByPeer);
}

TEST_F(QuicDeliveryTest, SendsAfterCloseAfterDeliveryFail) {
    auto pair = connect(server);
    auto stream = openStream(pair.client);
    stream->send(bytesOf("before"));
    pair.client->cancelAfterDelivery();
    SendLog log;
    stream->send(bytesOf("after"), log.completion(1));
    // The refusal is reported through the completion, which may run on another thread, so the test
    // polls for it.
    ASSERT_TRUE(eventually([&] { return log.count() == 1; }));
    EXPECT_TRUE(log.errors().front().has_value());
    auto incoming = pair.serverProbe->waitIncomingStream();
    ASSERT_NE(incoming, nullptr);
    auto reader = StreamReader::attach(incoming);
    // Waiting for the end of the stream, rather than for six bytes, is what lets the next check
    // show that "after" did not slip through.
    ASSERT_TRUE(reader->waitFinished());
    EXPECT_EQ(stringOf(reader->bytes()), "before");
}

}  // namespace
}  // namespace amberglade::testing

/*
 * Checks what streams promise on a direct connection: bytes arrive whole and in order, send
 * completions run in order and are held back by flow control, the number of open streams is
 * limited, and cancelling reaches both ends. Tests open streams at one end, pick them up at the
 * other through the connection's probe, and read them with a StreamReader. As streams may turn up
 * in a different order than they were opened, contents are compared as sorted sets instead of by
 * index. Whatever a callback records is polled for, since it arrives from another thread.
 */
#include "QuicTestSupport.h"

#include <algorithm>
#include <thread>

namespace amberglade::testing {

using namespace amberglade::transport;

namespace {

using quic::QuicError;
using namespace std::chrono_literals;

class QuicStreamTest : public QuicTest {
protected:
    TestServer server{serverQueue, hostIdentity(), [](ByteView) { return true; }};
};

// Sends `count` messages of varied sizes and returns what the peer must receive.
Bytes sendMessages(quic::Stream& stream, int count, std::uint32_t seed, SendLog& log) {
    Bytes expected;
    for (int i = 0; i < count; ++i) {
        // Lengths run from 1 to 20000. With seed 10, message 0 has 1 + 79190 % 20000 = 19191 bytes
        // and message 1 has 1 + 183919 % 20000 = 3920.
        const std::size_t length = 1 + (seed * 7919u + static_cast<std::uint32_t>(i) * 104729u) % 20000;
        // Seeds 1000 apart keep the patterns of different streams from sharing a seed: seed 10
        // uses 10000 to 10039 for 40 messages, seed 11 starts at 11000.
        Bytes message = patternBytes(length, seed * 1000 + static_cast<std::uint32_t>(i));
        expected.insert(expected.end(), message.begin(), message.end());
        stream.send(std::move(message), log.completion(i));
    }
    return expected;
}

// The order in which completions should run: upTo(3) gives 0, 1, 2.
std::vector<int> upTo(int count) {
    std::vector<int> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = i;
    return values;
}

TEST_F(QuicStreamTest, SeveralStreamsBothWaysArriveWholeAndInOrder) {
    auto pair = connect(server);
    constexpr int messages = 40;
    std::vector<std::shared_ptr<quic::Stream>> outgoing;
    // Behind pointers, so a log keeps its address when the vector grows while sends made with it
    // are still under way.
    std::vector<std::unique_ptr<SendLog>> logs;
    std::vector<Bytes> expectedAtServer, expectedAtClient;
    for (int i = 0; i < 3; ++i) {
        outgoing.push_back(openStream(pair.client));
        ASSERT_NE(outgoing.back(), nullptr);
        logs.push_back(std::make_unique<SendLog>());
        // Seeds 10 to 12 go up and 20 and 21 come down, so no two streams carry the same messages.
        expectedAtServer.push_back(sendMessages(*outgoing.back(), messages, 10 + i, *logs.back()));
    }
    for (int i = 0; i < 2; ++i) {
        outgoing.push_back(openStream(pair.server));
        ASSERT_NE(outgoing.back(), nullptr);
        logs.push_back(std::make_unique<SendLog>());
        expectedAtClient.push_back(sendMessages(*outgoing.back(), messages, 20 + i, *logs.back()));
    }

    auto collect = [](ConnectionProbe& probe, std::size_t streams) {
        std::vector<std::shared_ptr<StreamReader>> readers;
        for (std::size_t i = 0; i < streams; ++i) {
            auto stream = probe.waitIncomingStream();
            // A fatal ASSERT needs a function returning void, and this lambda returns the readers.
            // A missing stream is therefore recorded and skipped, and the content comparison then
            // fails too.
            EXPECT_NE(stream, nullptr);
            if (stream) readers.push_back(StreamReader::attach(stream));
        }
        return readers;
    };
    auto atServer = collect(*pair.serverProbe, 3);
    auto atClient = collect(*pair.clientProbe, 2);

    // The expected contents are taken by value because they are sorted here.
    auto receivedAll = [](const std::vector<std::shared_ptr<StreamReader>>& readers, std::vector<Bytes> expected) {
        std::size_t total = 0;
        for (const auto& bytes : expected) total += bytes.size();
        // Waits for the sum over all readers, since it is not yet known which reader holds which
        // stream.
        EXPECT_TRUE(eventually([&] {
            std::size_t received = 0;
            for (const auto& reader : readers) received += reader->size();
            return received >= total;
        }));
        std::vector<Bytes> received;
        for (const auto& reader : readers) received.push_back(reader->bytes());
        // Sorting both sides pairs equal contents. Only whole streams are moved, so bytes out of
        // order within one would still show.
        std::sort(received.begin(), received.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(received == expected) << "stream contents differ";
    };
    receivedAll(atServer, expectedAtServer);
    receivedAll(atClient, expectedAtClient);

    for (const auto& log : logs) {
        // Completions are counted separately from arrival: the peer having all the bytes does not
        // mean the last completion has run here.
        EXPECT_TRUE(eventually([&] { return log->count() == messages; }));
        EXPECT_EQ(log->order(), upTo(messages));
        for (const auto& error : log->errors()) EXPECT_FALSE(error.has_value());
    }
    // Nobody has ended these streams, so having delivered everything must not look like an end.
    for (const auto& reader : atServer) EXPECT_FALSE(reader->isFinished());
}

TEST_F(QuicStreamTest, CompletionWaitsUntilTheBytesAreWrittenIntoPackets) {
    auto pair = connect(server);
    auto stream = openStream(pair.client);
    ASSERT_NE(stream, nullptr);
    SendLog log;
    const Bytes first = bytesOf("first");
    const Bytes large = patternBytes(3 * 1024 * 1024, 7);
    const Bytes last = bytesOf("last");
    stream->send(first, log.completion(0));
    stream->send(large, log.completion(1));
    stream->send(last, log.completion(2));

    auto incoming = pair.serverProbe->waitIncomingStream();
    ASSERT_NE(incoming, nullptr);
    // Attached without reading, so that the test decides when the peer starts to take data.
    auto reader = StreamReader::attach(incoming, false);
    // The peer reads nothing, so flow control holds most of the large message back.
    std::this_thread::sleep_for(500ms);
    // The small first message has gone out in full. The large one still has bytes waiting, and the
    // last one is queued behind it, so neither may have completed.
    EXPECT_EQ(log.order(), std::vector<int>{0});

    reader->startReading();
    Bytes expected = first;
    expected.insert(expected.end(), large.begin(), large.end());
    expected.insert(expected.end(), last.begin(), last.end());
    ASSERT_TRUE(reader->waitForSize(expected.size()));
    EXPECT_TRUE(reader->bytes() == expected);
    ASSERT_TRUE(eventually([&] { return log.count() == 3; }));
    // Once the peer reads, the other two follow in the order they were sent, the small last
    // message not overtaking the large one.
    EXPECT_EQ(log.order(), (std::vector<int>{0, 1, 2}));
}

TEST_F(QuicStreamTest, PeerAllowsEightStreamsAtOnce) {
    auto pair = connect(server);
    std::vector<std::shared_ptr<quic::Stream>> streams;
    // All nine are opened in one block on the connection's own queue, so no other work on that
    // queue can come between them.
    pair.client->queue().sync([&] {
        for (int i = 0; i < 9; ++i) streams.push_back(pair.client->openStream());
    });
    for (int i = 0; i < 8; ++i) EXPECT_NE(streams[static_cast<std::size_t>(i)], nullptr) << i;
    // Going over the limit gives a null stream at once, not one that waits for a free place.
    EXPECT_EQ(streams[8], nullptr);
}

TEST_F(QuicStreamTest, SeventhStreamOfThePeerIsCancelledAndEndsAtTheOpener) {
    auto pair = connect(server);
    std::vector<std::shared_ptr<quic::Stream>> streams;
    std::vector<std::shared_ptr<StreamReader>> clientReaders;
    for (int i = 0; i < 7; ++i) {
        streams.push_back(openStream(pair.client));
        ASSERT_NE(streams.back(), nullptr);
        clientReaders.push_back(StreamReader::attach(streams.back()));
        // A peer learns of a QUIC stream from its first frame, so without a message the server
        // would not see it.
        streams.back()->send(bytesOf("message " + std::to_string(i)));
    }

    // The accepting end keeps six streams and cancels any further one, as a session does.
    std::vector<std::shared_ptr<StreamReader>> serverReaders;
    // The stream refused is the seventh to turn up, which need not be the seventh opened.
    for (int i = 0; i < 7; ++i) {
        auto incoming = pair.serverProbe->waitIncomingStream();
        ASSERT_NE(incoming, nullptr);
        if (i < 6) {
            serverReaders.push_back(StreamReader::attach(incoming));
        } else {
            incoming->cancel();
        }
    }

    // Exactly one: the refusal must not touch the six streams that were kept.
    ASSERT_TRUE(eventually([&] {
        return std::count_if(clientReaders.begin(), clientReaders.end(), [](auto& r) { return r->isFinished(); }) == 1;
    }));
    // Found by its state, as the index at the opener says nothing about which one was refused.
    const auto ended =
        std::find_if(clientReaders.begin(), clientReaders.end(), [](auto& r) { return r->isFinished(); });
    EXPECT_TRUE((*ended)->isComplete());

    std::vector<std::string> received;
    for (auto& reader : serverReaders) {
        EXPECT_TRUE(eventually([&] { return reader->size() > 0; }));
        received.push_back(stringOf(reader->bytes()));
    }
    std::sort(received.begin(), received.end());
    // With the texts sorted, duplicates would be neighbours and std::unique would return an
    // earlier position. Together with the count this shows six different messages.
    EXPECT_EQ(std::unique(received.begin(), received.end()), received.end());
    EXPECT_EQ(received.size(), 6u);

    // The opener can no longer send on the refused stream.
    std::mutex mutex;
    // The outer optional tells that the completion has run, the inner one whether it brought an
    // error. A single optional could not tell a successful send from one still pending.
    std::optional<std::optional<QuicError>> outcome;
    (*ended)->stream()->send(bytesOf("too late"), [&](const std::optional<QuicError>& error) {
        std::lock_guard lock(mutex);
        outcome = error;
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return outcome.has_value();
    }));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(outcome->has_value());
}

TEST_F(QuicStreamTest, CancelEndsBothSidesAtOnce) {
    auto pair = connect(server);
    auto stream = openStream(pair.client);
    stream->send(bytesOf("hello"));
    auto incoming = pair.serverProbe->waitIncomingStream();
    ASSERT_NE(incoming, nullptr);
    auto serverReader = StreamReader::attach(incoming);
    std::mutex mutex;
    std::vector<std::string> events;
    // Started after the send, and still expected to report ready before the cancellation.
    stream->start([&](const quic::Stream::Event& event) {
        std::lock_guard lock(mutex);
        events.push_back(std::holds_alternative<quic::Stream::Ready>(event)       ? "ready"
                         : std::holds_alternative<quic::Stream::Cancelled>(event) ? "cancelled"
                                                                                  : "failed");
    });

    pair.client->cancel();
    ASSERT_TRUE(pair.clientProbe->waitEnd());
    // Cancelling is no error at the end that asked for it. The other end sees a close by its peer,
    // and its stream ends with an error.
    EXPECT_FALSE(pair.clientProbe->end()->has_value());
    ASSERT_TRUE(pair.serverProbe->waitEnd());
    ASSERT_TRUE(pair.serverProbe->end()->has_value());
    EXPECT_EQ((*pair.serverProbe->end())->kind, QuicError::Kind::closedByPeer);
    ASSERT_TRUE(serverReader->waitFinished());
    EXPECT_TRUE(serverReader->error().has_value());
    // Waits for both events before the exact comparison, as the stream's cancellation may be
    // reported after the connection's end.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return events.size() == 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "cancelled"}));
}

TEST_F(QuicStreamTest, DroppingTheLastHandleCancelsTheConnection) {
    auto pair = connect(server);
    // Gives up the test's handle without calling cancel. The server is expected to see the same
    // kind of end as after an explicit one.
    pair.client.reset();
    ASSERT_TRUE(pair.serverProbe->waitEnd());
    EXPECT_EQ((*pair.serverProbe->end())->kind, QuicError::Kind::closedByPeer);
}

}  // namespace
}  // namespace amberglade::testing

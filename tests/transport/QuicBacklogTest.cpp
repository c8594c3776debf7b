/*
 * Checks that a QUIC stream bounds the data it holds for a peer that does not read, and that the
 * bound data is let go when the peer reads or the connection ends. The server fills a stream in
 * one turn of its queue while the client leaves its end unread, so the numbers follow from the
 * limit and the client's stream window. SendLog ties each completion to a tag, which shows which
 * sends were refused.
 */
#include "QuicTestSupport.h"

#include <atomic>
#include <thread>

namespace amberglade::testing {

using namespace amberglade::transport;

namespace {

using quic::QuicError;
using namespace std::chrono_literals;

// With 64 KiB messages the limit is 2 MiB, exactly 32 messages, so no message straddles it.
constexpr std::size_t messageSize = 64 * 1024;
constexpr std::size_t backlogLimit = 32 * messageSize;
// What the peer's stack takes of one stream before its application reads.
constexpr std::size_t peerStreamWindow = 1024 * 1024;

// Only the backlog limit differs from the defaults.
quic::TransportOptions boundedBacklog() {
    quic::TransportOptions options;
    options.streamBacklogLimit = backlogLimit;
    return options;
}

class QuicBacklogTest : public QuicTest {
protected:
    // The server's stream to the client, with `count` messages sent on the server's queue in one go,
    // so no acknowledgement can come in between.
    std::shared_ptr<quic::Stream> sendFromServer(const ConnectedPair& pair, std::size_t count, SendLog& log) {
        // A null result has already recorded a failure, but the caller must still check it before
        // going on.
        auto stream = openStream(pair.server);
        EXPECT_NE(stream, nullptr);
        if (!stream) return nullptr;
        serverQueue.sync([&] {
            for (std::size_t i = 0; i < count; ++i) {
                stream->send(patternBytes(messageSize, static_cast<std::uint32_t>(i)),
                             log.completion(static_cast<int>(i)));
            }
            // Read in the same turn as the sends, before acknowledgements can lower it.
            backlogRightAfterSending = stream->backlogBytes();
        });
        return stream;
    }

    // Accepts any client key, since only the backlog matters here.
    TestServer server{serverQueue, hostIdentity(), [](ByteView) { return true; }, boundedBacklog()};
    std::size_t backlogRightAfterSending = 0;
};

// Pairs tags with errors by position. No value can mean that the send has not completed or that it
// succeeded, so this suits waiting for a failure but cannot confirm a success.
std::optional<QuicError> errorOf(const SendLog& log, int tag) {
    const auto order = log.order();
    const auto errors = log.errors();
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] == tag) return errors[i];
    }
    return std::nullopt;
}

TEST_F(QuicBacklogTest, AStreamHoldsNoMoreThanItsLimitForAPeerThatDoesNotRead) {
    auto pair = connect(server);
    SendLog log;
    // 40 messages against room for 32: tags 0 to 31 are taken, and 32 to 39 must fail with
    // backlogFull.
    constexpr std::size_t sent = 40;
    auto stream = sendFromServer(pair, sent, log);
    ASSERT_TRUE(stream);
    EXPECT_EQ(backlogRightAfterSending, backlogLimit) << "the sends up to the limit are taken, the rest refused";
    for (std::size_t tag = backlogLimit / messageSize; tag < sent; ++tag) {
        ASSERT_TRUE(eventually([&] { return errorOf(log, static_cast<int>(tag)).has_value(); })) << "send " << tag;
        EXPECT_EQ(errorOf(log, static_cast<int>(tag))->kind, QuicError::Kind::backlogFull);
    }

    auto incoming = pair.clientProbe->waitIncomingStream();
    ASSERT_TRUE(incoming);
    // Attached without reading, so the client's application takes nothing until startReading.
    auto reader = StreamReader::attach(incoming, false);
    // A peer that does not read takes its stream window and no more; what it keeps back stays counted.
    ASSERT_TRUE(eventually([&] { return stream->backlogBytes() == backlogLimit - peerStreamWindow; }))
        << stream->backlogBytes() << " bytes held";
    // Of the 2 MiB taken, 1 MiB went into the client's window, leaving 1 MiB here.
    const std::size_t held = stream->backlogBytes();
    std::atomic<bool> drained{false};
    // A threshold of 1 is met only by an empty backlog. The flag is atomic because the callback
    // need not run on this thread.
    stream->whenBacklogBelow(1, [&] { drained = true; });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(drained) << "nothing drains while the peer does not read";
    EXPECT_EQ(stream->backlogBytes(), held);

    reader->startReading();
    ASSERT_TRUE(reader->waitForSize(backlogLimit));
    ASSERT_TRUE(eventually([&] { return drained.load(); })) << "acknowledged bytes leave the backlog";
    EXPECT_EQ(stream->backlogBytes(), 0u);
    // Exactly the 32 accepted messages arrive; the eight refused ones leave no partial data
    // behind.
    EXPECT_EQ(reader->size(), backlogLimit) << "refused sends never reach the peer";
}

enum class Ending { cancelledHere, cancelledByPeer };

class BacklogReleaseTest : public QuicBacklogTest, public ::testing::WithParamInterface<Ending> {};

// Whichever side cancels, the backlog must fall to zero and each waiting send must complete, even
// though the client never read anything.
TEST_P(BacklogReleaseTest, TheEndOfTheConnectionReleasesTheBacklog) {
    auto pair = connect(server);
    SendLog log;
    // Exactly 32 messages fill the limit without a refusal, so the completions counted below all
    // belong to accepted sends.
    auto stream = sendFromServer(pair, backlogLimit / messageSize, log);
    ASSERT_TRUE(stream);
    ASSERT_EQ(backlogRightAfterSending, backlogLimit);
    ASSERT_TRUE(eventually([&] { return stream->backlogBytes() == backlogLimit - peerStreamWindow; }))
        << "the client takes its window and nothing more";

    (GetParam() == Ending::cancelledHere ? pair.server : pair.client)->cancel();
    ASSERT_TRUE(pair.serverProbe->waitEnd());
    ASSERT_TRUE(eventually([&] { return stream->backlogBytes() == 0; }));
    ASSERT_TRUE(eventually([&] { return log.count() == backlogLimit / messageSize; }));
    // Tag -1 cannot clash with the tags 0 to 31 used above. The failed send must not add its ten
    // bytes to the backlog either.
    serverQueue.sync([&] { stream->send(Bytes(10, 1), log.completion(-1)); });
    ASSERT_TRUE(eventually([&] { return errorOf(log, -1).has_value(); })) << "a send after the end fails";
    EXPECT_EQ(stream->backlogBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Endings, BacklogReleaseTest,
                         ::testing::Values(Ending::cancelledHere, Ending::cancelledByPeer));

}  // namespace
}  // namespace amberglade::testing

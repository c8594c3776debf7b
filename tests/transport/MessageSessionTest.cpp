#include "MessagingTestSupport.h"

#include "amberglade/protocol/MessageCodec.h"
#include "amberglade/protocol/MessageError.h"

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <thread>

namespace amberglade::testing {

using namespace amberglade::transport;

namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;

class MessageSessionTest : public MessagingTest {
protected:
    // The listener must be up before a test body runs, since the tests dial its port.
    void SetUp() override {
        MessagingTest::SetUp();
        startListener();
    }
};

// The sequence drives the other fields: sequence 3 gives 1003 in the fourth field and a payload
// patterned with seed 3, so frames with different sequences compare unequal. Only sequence 0 sets
// the flag before the payload.
Message videoFrame(StreamKind kind, std::uint64_t sequence, std::size_t size) {
    return VideoFrame{
        7, kind, sequence, 1000 + sequence, sequence == 0, patternBytes(size, static_cast<std::uint32_t>(sequence))};
}

// Collects send completions, which may arrive on any thread.
class Completions {
public:
    // The callback keeps a plain pointer to this object, so the object must outlive each send it
    // was given to.
    MessageSession::SendCompletion add() {
        return [this](const std::optional<TransportError>& error) {
            std::lock_guard lock(mutex_);
            errors_.push_back(error);
        };
    }
    // Returns a copy taken under the lock, so a caller can poll it while completions are still
    // arriving.
    std::vector<std::optional<TransportError>> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    mutable std::mutex mutex_;
    // Held in the order of completion, which need not be the order of sending; an empty entry
    // means the send succeeded.
    std::vector<std::optional<TransportError>> errors_;
};

TEST_F(MessageSessionTest, MessagesTravelOnAllFiveStreamKindsBothWays) {
    auto viewer = dialViewer();
    ASSERT_TRUE(viewer.events->waitFor<MessageSession::Ready>());
    auto host = nextHostSession();
    ASSERT_TRUE(host.session);

    // The Hello gives the host its streams; host messages sent before it arrives would be dropped.
    viewer.session->send(Hello{1, "Viewer"});
    ASSERT_TRUE(waitMessages(*host.events, 1));
    const auto first = host.events->events();
    ASSERT_GE(first.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<MessageSession::Ready>(first[0])) << "ready comes just before the first message";
    EXPECT_EQ(messagesOf(*host.events).front(), Message(Hello{1, "Viewer"}));

    // Between them these use every stream kind: the ping goes on control, the configuration and
    // large frame on video, then come the thumbnail, the two audio messages and the file chunk.
    const std::vector<Message> fromHost = {
        Ping{1, 10},
        StreamConfiguration{7, StreamKind::primary, StreamConfiguration::Codec::h264, 1920, 1080, {Bytes{0x67, 1}}},
        videoFrame(StreamKind::primary, 0, 300'000),
        videoFrame(StreamKind::thumbnail, 1, 4'000),
        AudioConfiguration{AudioConfiguration::Codec::opus, 48'000, 2, 960, {}},
        AudioFrame{1, 2, Bytes{1, 2, 3}},
        FileChunk{5, 0, 0, patternBytes(FileChunk::size, 5)},
    };
    Completions hostSends;
    // Sending all of them in one turn on the host's queue keeps other work on that queue from
    // running between the sends.
    serverQueue.sync([&] {
        for (const auto& message : fromHost) host.session->send(message, hostSends.add());
    });
    ASSERT_TRUE(waitMessages(*viewer.events, fromHost.size()));
    // Streams are independent of each other, so order across them is not fixed and only the set of
    // messages is compared.
    EXPECT_THAT(messagesOf(*viewer.events), UnorderedElementsAreArray(fromHost));
    // Completions can lag behind delivery, so their number is awaited before any result is
    // checked.
    ASSERT_TRUE(eventually([&] { return hostSends.errors().size() == fromHost.size(); }));
    for (const auto& error : hostSends.errors()) EXPECT_FALSE(error) << error->description();

    const std::vector<Message> fromViewer = {Pong{1, 10, 20, 30}, FileChunk{0x8000'0001, 1, 65'536, Bytes(100, 9)}};
    clientQueue.sync([&] {
        for (const auto& message : fromViewer) viewer.session->send(message);
    });
    ASSERT_TRUE(waitMessages(*host.events, 1 + fromViewer.size()));
    const auto atHost = messagesOf(*host.events);
    // The first message at the host is the Hello from above, so the comparison starts at the
    // second.
    EXPECT_THAT(std::vector<Message>(atHost.begin() + 1, atHost.end()), UnorderedElementsAreArray(fromViewer));

    EXPECT_EQ(host.session->peerKeyHash(), viewerIdentity().publicKeyHash());
    EXPECT_EQ(viewer.session->peerKeyHash(), hostIdentity().publicKeyHash());
    // Both ends sit on 127.0.0.1, as a Viewer arriving through the loopback proxy does.
    EXPECT_EQ(viewer.session->loopbackPort(), port);
    ASSERT_TRUE(host.session->loopbackPort());
    // The host sees the port the viewer dialled from, which cannot be the one the listener
    // occupies.
    EXPECT_NE(*host.session->loopbackPort(), port);
}

TEST_F(MessageSessionTest, PendingCountsRiseWhileSendsWaitAndFallAsTheyComplete) {
    auto viewer = dialViewer();
    ASSERT_TRUE(viewer.events->waitFor<MessageSession::Ready>());
    auto host = nextHostSession();
    // Asking for a count before any stream exists is allowed and gives zero.
    EXPECT_EQ(host.session->pendingVideoCount(StreamKind::primary), 0) << "no stream yet";
    viewer.session->send(Hello{1, "Viewer"});
    ASSERT_TRUE(waitMessages(*host.events, 1));

    // Holding the host's queue keeps every completion back.
    std::promise<void> release;
    auto released = release.get_future().share();
    serverQueue.async([released] { released.wait(); });
    // These sends run on the test's thread while the host's queue is blocked, so the expected
    // counts of 10 and 3 show that send itself raises the count, without waiting for a turn on the
    // queue.
    for (std::uint64_t i = 0; i < 10; ++i) host.session->send(videoFrame(StreamKind::primary, i, 2'000));
    for (std::uint64_t i = 0; i < 3; ++i) host.session->send(AudioFrame{i, i, Bytes(40, 1)});
    EXPECT_EQ(host.session->pendingVideoCount(StreamKind::primary), 10);
    EXPECT_EQ(host.session->pendingAudioCount(), 3);
    // Primary and thumbnail frames are counted apart, so the ten primary frames leave this at
    // zero.
    EXPECT_EQ(host.session->pendingVideoCount(StreamKind::thumbnail), 0);
    EXPECT_EQ(host.session->pendingFileChunkCount(), 0);
    // Nothing on the host's queue can run until this is set, so it has to come before the waits
    // below.
    release.set_value();

    EXPECT_TRUE(eventually([&] {
        return host.session->pendingVideoCount(StreamKind::primary) == 0 && host.session->pendingAudioCount() == 0;
    }));
    // Ten video frames and three audio frames: holding the queue delayed them but lost none.
    EXPECT_TRUE(waitMessages(*viewer.events, 13));
}

TEST_F(MessageSessionTest, MessagesWithoutTheirStreamAreDroppedAndOnlyAFileChunkReportsIt) {
    auto viewer = dialViewer();
    ASSERT_TRUE(viewer.events->waitFor<MessageSession::Ready>());
    auto host = nextHostSession();
    ASSERT_TRUE(host.session);

    // The name only labels a failure; the message decides which stream would be needed.
    struct Case {
        const char* name;
        Message message;
    };
    const std::vector<Case> cases = {
        {"control", Ping{1, 1}},
        {"video", videoFrame(StreamKind::primary, 1, 10)},
        {"thumbnail", videoFrame(StreamKind::thumbnail, 1, 10)},
        {"audio", AudioFrame{1, 1, Bytes(4, 1)}},
    };
    // Runs the same checks in both states that lack streams. Control, video, thumbnail and audio
    // messages complete without an error, so their senders cannot tell a drop from a delivery; a
    // file chunk completes with fileStreamUnavailable, so that a transfer cannot count it as sent.
    auto expectDropped = [&](const char* phase) {
        for (const auto& item : cases) {
            bool called = false;
            std::optional<TransportError> error;
            // The completion has to run before send returns: it writes to locals of this
            // iteration, and they are checked right after without waiting.
            host.session->send(item.message, [&](const std::optional<TransportError>& result) {
                called = true;
                error = result;
            });
            EXPECT_TRUE(called) << phase << ": " << item.name << " completes at once";
            EXPECT_FALSE(error) << phase << ": " << item.name;
        }
        std::optional<TransportError> chunkError;
        // The chunk is sent on the host's queue, and its error must be set by the time sync
        // returns.
        serverQueue.sync([&] {
            host.session->send(FileChunk{1, 0, 0, Bytes(10, 1)},
                               [&](const std::optional<TransportError>& error) { chunkError = error; });
        });
        ASSERT_TRUE(chunkError) << phase << ": a dropped file chunk must not look sent";
        const auto sessionError = chunkError->as<MessageSession::SessionError>();
        ASSERT_TRUE(sessionError);
        EXPECT_EQ(sessionError->kind, MessageSession::SessionError::Kind::fileStreamUnavailable);
    };

    expectDropped("before the Viewer spoke");
    host.session->cancel();
    ASSERT_TRUE(host.events->waitFor<MessageSession::Closed>());
    // The session object outlives its close and must still answer sends with the same results
    // instead of failing.
    expectDropped("after the close");
    EXPECT_EQ(host.session->pendingVideoCount(StreamKind::primary), 0);
    // A close the host asked for itself carries no error.
    EXPECT_FALSE(host.events->all<MessageSession::Closed>().front().error);
}

TEST_F(MessageSessionTest, WhatWasSentBeforeTheCloseStillReachesTheViewer) {
    auto viewer = dialViewer();
    ASSERT_TRUE(viewer.events->waitFor<MessageSession::Ready>());
    auto host = nextHostSession();
    viewer.session->send(Hello{1, "Viewer"});
    ASSERT_TRUE(waitMessages(*host.events, 1));

    // Far more than fits in the first packets, followed by the reason for closing; the owner lets
    // go of the session at once, as the server does.
    const Message clipboard = ClipboardContent{std::string(200'000, 'z'), std::nullopt, false};
    const Message refusal = ErrorMessage{ErrorMessage::Code::notPaired, "This device is not paired", std::nullopt};
    auto hostEvents = host.events;
    // Both sends, the cancel and the release of the session happen in one turn, so cancel has to
    // let queued data go out before it closes, with no owner left to help.
    serverQueue.sync([&] {
        host.session->send(clipboard);
        host.session->send(refusal);
        host.session->cancel();
        host.session.reset();
        listenerEvents->clear();
    });
    ASSERT_TRUE(hostEvents->waitFor<MessageSession::Closed>());
    // Waiting for the viewer's close first makes its message list final, so the comparison below
    // can be exact. Both messages use the control stream, which keeps them in order.
    ASSERT_TRUE(viewer.events->waitFor<MessageSession::Closed>());
    EXPECT_EQ(messagesOf(*viewer.events), (std::vector<Message>{clipboard, refusal}));
    EXPECT_EQ(hostEvents->all<MessageSession::Closed>().size(), 1u);
}

// The bound counts streams opened over the whole life of the connection, not those open at once:
// streams 2 to 6 have been cancelled when the seventh arrives, and it is still refused.
TEST_F(MessageSessionTest, ThePeersSeventhStreamIsRefusedEvenAfterEarlierOnesEnded) {
    auto [connection, probe] = dialRaw();
    auto host = nextHostSession();
    std::vector<std::shared_ptr<StreamReader>> streams;
    for (std::uint32_t id = 1; id <= 6; ++id) {
        streams.push_back(openRawStream(connection));
        ASSERT_TRUE(streams.back());
        streams.back()->stream()->send(MessageCodec::encode(Ping{id, 0}));
        // Waiting for each ping before opening the next stream makes the host meet the streams in
        // the order of their ids.
        ASSERT_TRUE(waitMessages(*host.events, id));
        // The first stream stays open because it is the control stream, and its end would end the
        // session.
        if (id > 1) streams.back()->stream()->cancel();
    }
    auto seventh = openRawStream(connection);
    ASSERT_TRUE(seventh);
    seventh->stream()->send(MessageCodec::encode(Ping{7, 0}));
    ASSERT_TRUE(seventh->waitFinished()) << "the host ends the refused stream";

    // A further ping on the control stream shows that refusing one stream leaves the session
    // working. The total is seven: ids 1 to 6 and 8, without 7.
    streams.front()->stream()->send(MessageCodec::encode(Ping{8, 0}));
    ASSERT_TRUE(waitMessages(*host.events, 7));
    std::vector<std::uint32_t> ids;
    for (const auto& message : messagesOf(*host.events)) ids.push_back(std::get<Ping>(message).id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 8}));
    EXPECT_TRUE(host.events->all<MessageSession::Closed>().empty());
}

enum class EndedStream { control, video, thumbnails };

class StreamEndTest : public MessageSessionTest, public ::testing::WithParamInterface<EndedStream> {};

// The peer ends one of three streams. Losing control or video closes the session without an error
// and takes the connection along; losing thumbnails leaves the session open and still receiving.
TEST_P(StreamEndTest, OnlyTheEndOfTheControlOrVideoStreamEndsTheSession) {
    auto [connection, probe] = dialRaw();
    auto control = openRawStream(connection);
    control->stream()->send(MessageCodec::encode(Hello{1, "Viewer"}));
    auto host = nextHostSession();
    ASSERT_TRUE(waitMessages(*host.events, 1));

    // The host opens a stream for each kind of video it sends, so these two frames produce the two
    // incoming streams the loop waits for.
    host.session->send(videoFrame(StreamKind::primary, 0, 100));
    host.session->send(videoFrame(StreamKind::thumbnail, 0, 100));
    std::shared_ptr<StreamReader> video, thumbnails;
    for (int i = 0; i < 2; ++i) {
        auto incoming = probe->waitIncomingStream();
        ASSERT_TRUE(incoming);
        auto reader = StreamReader::attach(incoming);
        // Bytes may arrive in pieces, so the reader is polled until a whole frame can be decoded.
        ASSERT_TRUE(eventually([&] { return !framedMessages(*reader).empty(); }));
        // The two streams can show up in either order; only the kind inside the first frame tells
        // which is which.
        const auto frame = std::get<VideoFrame>(framedMessages(*reader).front());
        (frame.kind == StreamKind::primary ? video : thumbnails) = reader;
    }
    ASSERT_TRUE(video && thumbnails);

    const std::map<EndedStream, std::shared_ptr<StreamReader>> streams = {
        {EndedStream::control, control}, {EndedStream::video, video}, {EndedStream::thumbnails, thumbnails}};
    // The cancel comes from the peer's side, so the host learns of it through the connection.
    streams.at(GetParam())->stream()->cancel();

    if (GetParam() == EndedStream::thumbnails) {
        control->stream()->send(MessageCodec::encode(Ping{2, 0}));
        ASSERT_TRUE(waitMessages(*host.events, 2));
        EXPECT_TRUE(host.events->all<MessageSession::Closed>().empty());
    } else {
        ASSERT_TRUE(host.events->waitFor<MessageSession::Closed>());
        EXPECT_FALSE(host.events->all<MessageSession::Closed>().front().error) << "the peer ended it in order";
        EXPECT_TRUE(probe->waitEnd()) << "the connection goes with the session";
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamEndTest,
                         ::testing::Values(EndedStream::control, EndedStream::video, EndedStream::thumbnails));

class FrameBoundTest : public MessageSessionTest, public ::testing::WithParamInterface<bool> {};

// The same 200,000-character message is sent in both runs: it passes once the session is trusted,
// and otherwise closes the session with payloadTooLarge.
TEST_P(FrameBoundTest, UntrustedPeersCannotSendLargeFrames) {
    const bool trusted = GetParam();
    auto [connection, probe] = dialRaw();
    auto control = openRawStream(connection);
    control->stream()->send(MessageCodec::encode(Hello{1, "Viewer"}));
    auto host = nextHostSession();
    ASSERT_TRUE(waitMessages(*host.events, 1));
    // Trust has to be set before the large frame is sent, or the host would judge the frame by the
    // smaller bound.
    if (trusted) serverQueue.sync([&] { host.session->setTrusted(); });

    const Message large = ClipboardContent{std::string(200'000, 'x'), std::nullopt, false};
    control->stream()->send(MessageCodec::encode(large));
    if (trusted) {
        ASSERT_TRUE(waitMessages(*host.events, 2));
        EXPECT_EQ(messagesOf(*host.events).back(), large);
    } else {
        ASSERT_TRUE(host.events->waitFor<MessageSession::Closed>());
        const auto error = host.events->all<MessageSession::Closed>().front().error;
        ASSERT_TRUE(error);
        const auto messageError = error->as<MessageError>();
        ASSERT_TRUE(messageError) << error->description();
        EXPECT_EQ(messageError->kind, MessageError::Kind::payloadTooLarge);
    }
}

INSTANTIATE_TEST_SUITE_P(Trust, FrameBoundTest, ::testing::Bool());

TEST_F(MessageSessionTest, TrustingKeepsAFrameAlreadyBegun) {
    auto [connection, probe] = dialRaw();
    auto control = openRawStream(connection);
    // The first half arrives before trust is given, so this frame must fit the bound for untrusted
    // peers, unlike the 200,000 characters used above.
    const Message clipboard = ClipboardContent{std::string(30'000, 'y'), std::nullopt, false};
    const Bytes frame = MessageCodec::encode(clipboard);
    const std::size_t half = frame.size() / 2;
    Bytes first = MessageCodec::encode(Hello{1, "Viewer"});
    // The Hello and the first half go out in one send. The host can deliver the Hello at once
    // while the rest stays behind as an unfinished frame.
    first.insert(first.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half));
    control->stream()->send(first);
    auto host = nextHostSession();
    ASSERT_TRUE(waitMessages(*host.events, 1));
    std::this_thread::sleep_for(100ms);  // lets the half frame reach the host's framer

    // Raising the bound must not discard the bytes already buffered: the second half makes no
    // sense without them, and the clipboard message would never come out whole.
    serverQueue.sync([&] { host.session->setTrusted(); });
    control->stream()->send(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(half), frame.end()));
    ASSERT_TRUE(waitMessages(*host.events, 2));
    EXPECT_EQ(messagesOf(*host.events).back(), clipboard);
}

// The only pinned hash is 32 bytes of 0xAB, which does not match the host's key, so the session
// must close before it ever becomes ready.
TEST_F(MessageSessionTest, AViewerPinningAnotherKeyClosesOnceWithHostKeyMismatch) {
    auto events = std::make_shared<SessionEvents>();
    auto session =
        MessageSession::dial(quic::Endpoint{boost::asio::ip::make_address("127.0.0.1"), port}, viewerIdentity(),
                             std::set<Bytes>{Bytes(32, 0xAB)}, MessageSession::defaultServiceClass, false, clientQueue);
    session->start(events->handler());
    ASSERT_TRUE(events->waitFor<MessageSession::Closed>());
    // Leaves time for a second Closed event, which the count below would catch.
    std::this_thread::sleep_for(200ms);
    const auto closed = events->all<MessageSession::Closed>();
    ASSERT_EQ(closed.size(), 1u);
    ASSERT_TRUE(closed.front().error);
    const auto error = closed.front().error->as<MessageSession::SessionError>();
    ASSERT_TRUE(error) << closed.front().error->description();
    EXPECT_EQ(error->kind, MessageSession::SessionError::Kind::hostKeyMismatch);
    EXPECT_TRUE(events->all<MessageSession::Ready>().empty());
}

TEST_F(MessageSessionTest, LoopbackPortOfADialedSessionNamesOnlyLoopbackAddresses) {
    const struct {
        const char* host;
        bool isLoopback;
    } cases[] = {{"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true}, {"localhost", false}, {"192.0.2.7", false}};
    for (const auto& item : cases) {
        // Never started, so nothing is sent.
        auto session = MessageSession::dial(item.host, 4242, std::nullopt, std::nullopt, ServiceClass::bestEffort,
                                            false, clientQueue);
        EXPECT_EQ(session->loopbackPort(), item.isLoopback ? std::optional<std::uint16_t>(4242) : std::nullopt)
            << item.host;
        // The endpoint keeps the host as it was given, whether or not it is a loopback address.
        EXPECT_EQ(session->endpoint(), (MessageSession::Endpoint{item.host, 4242}));
    }
}

}  // namespace
}  // namespace amberglade::testing

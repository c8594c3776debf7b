#include "MessagingTestSupport.h"

#include "amberglade/protocol/MessageCodec.h"

#include <atomic>
#include <string>
#include <utility>

namespace amberglade::testing {

using namespace amberglade::transport;

namespace {

using namespace std::chrono_literals;

// A host session that answers every ping with a pong, as the host's viewer session does, and
// counts the pings. Recording every event of a flood would cost the test more than the host.
class PingAnswerer {
public:
    explicit PingAnswerer(std::shared_ptr<MessageSession> session) : session_(std::move(session)) {
        session_->start(
            [weak = std::weak_ptr<MessageSession>(session_), state = state_](const MessageSession::Event& event) {
                if (const auto* arrived = std::get_if<MessageSession::Message>(&event)) {
                    const auto* ping = std::get_if<Ping>(&arrived->message);
                    if (!ping) return;
                    ++state->pings;
                    if (auto live = weak.lock()) live->send(Pong{ping->id, ping->sentAt, 1, 2});
                } else if (const auto* closed = std::get_if<MessageSession::Closed>(&event)) {
                    std::lock_guard lock(state->mutex);
                    state->closed = *closed;
                }
            });
    }

    std::size_t pings() const { return state_->pings; }
    std::optional<MessageSession::Closed> closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    const std::shared_ptr<MessageSession>& session() const { return session_; }

    // What a failure reports: pings still moving is a slow run, pings standing still a stall.
    std::string progress(std::size_t sent) const {
        return "pings read " + std::to_string(pings()) + " of " + std::to_string(sent) + ", bytes pending " +
               std::to_string(session_->pendingSendBytes());
    }

private:
    struct State {
        std::atomic<std::size_t> pings{0};
        std::mutex mutex;
        std::optional<MessageSession::Closed> closed;
    };
    std::shared_ptr<MessageSession> session_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class MessageBacklogTest : public MessagingTest {
protected:
    void SetUp() override {
        MessagingTest::SetUp();
        startListener();
    }

    // A raw Viewer that opens its control stream and never reads it, with the host's session.
    void connectHostileViewer() {
        auto [connection, probe] = dialRaw();
        hostileConnection = connection;
        hostileProbe = probe;
        auto stream = openStream(connection);
        ASSERT_TRUE(stream);
        hostileControl = StreamReader::attach(std::move(stream), false);
        auto host = nextHostSession(false);
        ASSERT_TRUE(host.session);
        hostile = std::make_unique<PingAnswerer>(host.session);
    }

    // Pings in chunks of whole frames, well beyond what the host may read while nobody reads its
    // pongs: pongs for the peer's flow-control window (as large as the mark) and for the mark, and
    // the pings of the reads that reach the mark, whose pongs are dropped: two megabytes of pings.
    std::size_t floodPings() {
        const Bytes frame = MessageCodec::encode(Ping{1, 7});
        const std::size_t perChunk = 65'536 / frame.size();
        Bytes chunk;
        for (std::size_t i = 0; i < perChunk; ++i) chunk.insert(chunk.end(), frame.begin(), frame.end());
        constexpr std::size_t chunks = 32;
        for (std::size_t sent = 0; sent < chunks; ++sent) hostileControl->stream()->send(chunk);
        return chunks * perChunk;
    }

    std::shared_ptr<quic::Connection> hostileConnection;
    std::shared_ptr<ConnectionProbe> hostileProbe;
    std::shared_ptr<StreamReader> hostileControl;
    std::unique_ptr<PingAnswerer> hostile;
};

const std::size_t pongFrameSize = MessageCodec::encode(Pong{}).size();
// Only a stalled run ends here: a peer's pings and pongs through QUIC, with sanitizers on a loaded
// machine, can take minutes, so the bound is on the stretch in which nothing moves at all.
constexpr auto stallBound = std::chrono::seconds(60);

// Waits for `condition` as long as the peer's pings or pongs keep moving; false once both stood
// still for `stallBound`.
bool eventuallyWhileMoving(const std::function<bool()>& condition, const PingAnswerer& answerer) {
    const auto position = [&] { return std::pair(answerer.pings(), answerer.session()->pendingSendBytes()); };
    for (auto seen = position();;) {
        if (eventually(condition, stallBound)) return true;
        const auto now = position();
        if (now == seen) return false;
        seen = now;
    }
}

TEST_F(MessageBacklogTest, APeerThatPingsAndNeverReadsIsHeldAndOthersAreServed) {
    connectHostileViewer();
    ASSERT_TRUE(hostile);
    const std::size_t sent = floodPings();

    ASSERT_TRUE(eventuallyWhileMoving(
        [&] { return hostile->session()->pendingSendBytes() >= MessageConnection::backlogHighMark; }, *hostile))
        << hostile->progress(sent);

    auto viewer = dialViewer();
    const auto politeHost = nextHostSession(false);
    ASSERT_TRUE(politeHost.session);
    const PingAnswerer polite(politeHost.session);
    ASSERT_TRUE(viewer.events->waitFor<MessageSession::Ready>());
    viewer.session->send(Ping{1, 10});
    ASSERT_TRUE(waitMessages(*viewer.events, 1));
    EXPECT_EQ(messagesOf(*viewer.events).front(), Message(Pong{1, 10, 1, 2})) << "another Viewer is served meanwhile";

    // Nothing but the peer's reading lets the host read on, however long the other Viewer took.
    EXPECT_LT(hostile->pings(), sent) << "the host stops reading the peer; " << hostile->progress(sent);
    EXPECT_LT(hostile->session()->pendingSendBytes(), MessageConnection::backlogHighMark + pongFrameSize)
        << "pongs beyond the mark are dropped, not queued";
    EXPECT_FALSE(hostile->closed()) << "a held peer keeps its session";

    hostileControl->startReading();
    ASSERT_TRUE(eventuallyWhileMoving([&] { return hostile->pings() == sent; }, *hostile))
        << "reading resumes once the peer takes its pongs; " << hostile->progress(sent);
    EXPECT_FALSE(hostile->closed());
}

TEST_F(MessageBacklogTest, AHostSessionHoldingABacklogStillClosesAtOnce) {
    connectHostileViewer();
    ASSERT_TRUE(hostile);
    floodPings();
    ASSERT_TRUE(eventuallyWhileMoving(
        [&] { return hostile->session()->pendingSendBytes() >= MessageConnection::backlogHighMark; }, *hostile));

    hostile->session()->cancel();
    ASSERT_TRUE(eventually([&] { return hostile->closed().has_value(); }));
    EXPECT_FALSE(hostile->closed()->error);
    EXPECT_EQ(hostile->session()->pendingSendBytes(), 0u);
    EXPECT_TRUE(hostileProbe->waitEnd()) << "the connection ends although the peer never took its data";
}

TEST_F(MessageBacklogTest, ASendPastAStreamsHardBoundClosesTheSessionAsMisbehaving) {
    connectHostileViewer();
    ASSERT_TRUE(hostile);
    hostileControl->stream()->send(MessageCodec::encode(Ping{1, 0}));
    ASSERT_TRUE(eventually([&] { return hostile->pings() == 1; }));

    // More than the bound in one go on the server's queue, so no acknowledgement can come in between.
    constexpr std::size_t frameSize = 4 * 1024 * 1024;
    const std::size_t frames = quic::TransportOptions{}.streamBacklogLimit / frameSize + 1;
    serverQueue.sync([&] {
        for (std::size_t sequence = 0; sequence < frames; ++sequence) {
            hostile->session()->send(
                VideoFrame{7, StreamKind::primary, sequence, 0, sequence == 0, Bytes(frameSize, 1)});
        }
    });

    ASSERT_TRUE(eventually([&] { return hostile->closed().has_value(); }));
    const auto closed = hostile->closed();
    const auto& error = closed->error;
    ASSERT_TRUE(error);
    const auto quicError = error->as<quic::QuicError>();
    ASSERT_TRUE(quicError) << error->description();
    EXPECT_EQ(quicError->kind, quic::QuicError::Kind::backlogFull);
    EXPECT_TRUE(hostileProbe->waitEnd());
}

}  // namespace
}  // namespace amberglade::testing

#include "MessagingTestSupport.h"

#include "amberglade/protocol/MessageCodec.h"

#include <atomic>
#include <thread>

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

    // Waits until the ping count has not moved for a while, and returns it.
    std::size_t settledPings() const {
        std::size_t last = pings();
        for (int quiet = 0; quiet < 3;) {
            std::this_thread::sleep_for(150ms);
            const std::size_t now = pings();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
        return last;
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

    // Pings in chunks of whole frames, far more than the host may answer while nobody reads.
    std::size_t floodPings() {
        const std::size_t frameSize = MessageCodec::encode(Ping{}).size();
        const std::size_t perChunk = 65'536 / frameSize;
        constexpr std::size_t chunks = 64;
        std::uint32_t id = 0;
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            Bytes bytes;
            for (std::size_t i = 0; i < perChunk; ++i) {
                const Bytes frame = MessageCodec::encode(Ping{++id, 7});
                bytes.insert(bytes.end(), frame.begin(), frame.end());
            }
            hostileControl->stream()->send(std::move(bytes));
        }
        return id;
    }

    std::shared_ptr<quic::Connection> hostileConnection;
    std::shared_ptr<ConnectionProbe> hostileProbe;
    std::shared_ptr<StreamReader> hostileControl;
    std::unique_ptr<PingAnswerer> hostile;
};

const std::size_t pongFrameSize = MessageCodec::encode(Pong{}).size();
// Four megabytes of pings through QUIC, with sanitizers on a loaded machine, can take a while to
// pile up or drain; the bound only keeps a broken run from hanging.
constexpr std::chrono::milliseconds floodTime = std::chrono::seconds(60);

TEST_F(MessageBacklogTest, APeerThatPingsAndNeverReadsIsHeldAndOthersAreServed) {
    connectHostileViewer();
    ASSERT_TRUE(hostile);
    const std::size_t sent = floodPings();

    ASSERT_TRUE(eventually([&] { return hostile->session()->pendingSendBytes() >= MessageConnection::backlogHighMark; },
                           floodTime));
    const std::size_t answered = hostile->settledPings();
    EXPECT_LT(answered, sent / 2) << "the host stops reading the peer";
    EXPECT_LT(hostile->session()->pendingSendBytes(), MessageConnection::backlogHighMark + pongFrameSize)
        << "pongs beyond the mark are dropped, not queued";
    EXPECT_FALSE(hostile->closed()) << "a held peer keeps its session";

    auto viewer = dialViewer();
    const auto politeHost = nextHostSession(false);
    ASSERT_TRUE(politeHost.session);
    const PingAnswerer polite(politeHost.session);
    ASSERT_TRUE(viewer.events->waitFor<MessageSession::Ready>());
    viewer.session->send(Ping{1, 10});
    ASSERT_TRUE(waitMessages(*viewer.events, 1));
    EXPECT_EQ(messagesOf(*viewer.events).front(), Message(Pong{1, 10, 1, 2})) << "another Viewer is served meanwhile";

    hostileControl->startReading();
    ASSERT_TRUE(eventually([&] { return hostile->pings() == sent; }, floodTime))
        << "reading resumes once the peer takes its pongs";
    EXPECT_FALSE(hostile->closed());
}

TEST_F(MessageBacklogTest, AHostSessionHoldingABacklogStillClosesAtOnce) {
    connectHostileViewer();
    ASSERT_TRUE(hostile);
    floodPings();
    ASSERT_TRUE(eventually([&] { return hostile->session()->pendingSendBytes() >= MessageConnection::backlogHighMark; },
                           floodTime));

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
